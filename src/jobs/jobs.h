// The job runner: the record through which the background pipeline publishes what it is doing,
// the lock that guards it, the stop flag, and the progress reporter handed to each phase.
//
// Thread-safety: every member function may be called from any thread. The lock guards only the
// record and is held for the copy or update alone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/progress.h"
#include "language/language.h"
#include "lookup/lookup.h"

namespace tonwart::jobs {

// The pipeline's phases, in the order a run goes through them.
inline constexpr std::array<std::string_view, 6> PHASES = {"scan",   "fingerprint", "duplicates",
                                                           "lookup", "language",    "proposals"};

// The job state, members in the order of the status answer.
struct JobState {
  bool running = false;
  std::optional<std::string> phase;
  long long done = 0;
  long long total = 0;
  std::optional<long long> eta_s;
  std::optional<std::string> error;
  std::optional<double> finished_at;
  std::optional<std::string> root;

  nlohmann::ordered_json to_json() const;
};

// A partial update of the record: members left empty keep their value. Nullable members take
// an optional of an optional, so "set to null" and "leave alone" differ.
struct JobChanges {
  std::optional<bool> running;
  std::optional<std::optional<std::string>> phase;
  std::optional<long long> done;
  std::optional<long long> total;
  std::optional<std::optional<long long>> eta_s;
  std::optional<std::optional<std::string>> error;
  std::optional<std::optional<double>> finished_at;
  std::optional<std::optional<std::string>> root;
};

// The stop flag and the progress reporter handed to each phase (common/progress.h), and the
// collaborators fixed when the runner is made: the speech model loader of the language phase and
// the factory of the lookup phase's client. Each module owns its type; the runner only holds them.
using tonwart::Progress;
using tonwart::StopFlag;
using language::ModelLoader;
using lookup::ClientFactory;

// The collaborators a runner gets when none are given: the speech model fetched (on first use)
// and loaded from the models folder, and a web-service client with the given key on the run's
// connection and default settings otherwise.
ModelLoader default_model_loader();
ClientFactory default_client_factory();

class Runner {
 public:
  // Empty collaborators are replaced by the defaults above.
  explicit Runner(std::filesystem::path db_path, ModelLoader model_loader = {}, ClientFactory client_factory = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts a pipeline run over the folder `root` on a worker thread of its own and returns true;
  // returns false and changes nothing while the worker of the last start is still alive. Two
  // calls at the same moment never both start a worker.
  bool start(const std::string& root);

  // The run itself, on the worker thread: scan, fingerprint, duplicates, lookup, language (when
  // the setting use_whisper is "1"), proposals; a stop skips to the proposals. Never throws: a
  // failure ends the run with phase "error" and its message in `error`; a network failure of the
  // lookup still rebuilds the proposals. Always ends with running false and finished_at set.
  void _run(const std::string& root);

  // A copy of the record, taken under the lock.
  JobState status() const;
  // Sets the stop flag; the record is not changed. It stays set until the next start clears it.
  void stop();
  // When a worker was ever started, waits until it has ended (at most `timeout` when given).
  void wait(std::optional<std::chrono::duration<double>> timeout = std::nullopt);

  // Worker-side updates of the record, each in one step under the lock.
  void _set(const JobChanges& changes);
  // Notes the phase's start on the monotonic clock, then sets phase, done 0, total 0, eta_s null.
  void _phase(const std::string& name);
  // The progress reporter: sets done, total and the estimate of the seconds left.
  void _progress(long long done, long long total);
  // _progress bound to this runner, to hand to a phase.
  Progress progress_reporter();

  const std::filesystem::path db_path;
  const ModelLoader model_loader;
  const ClientFactory client_factory;
  StopFlag stop_event;
  // Monotonic clock reading in seconds when the current phase began; written and read by the worker.
  double _phase_start = 0.0;

  // Seconds on the monotonic clock (the clock behind _phase_start).
  static double monotonic();
  // The clock _phase and _progress read; tests put a fixed one in.
  std::function<double()> clock = &Runner::monotonic;

 private:
  mutable std::mutex lock_;
  JobState state_;
  // The worker of the last start; the pipeline's start() sets it, wait() joins it.
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> thread_alive_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex thread_mu_;
};

// Rounds to the nearest whole number, halves to the even neighbour (2.5 → 2, 3.5 → 4).
long long round_half_even(double x);

}  // namespace tonwart::jobs
