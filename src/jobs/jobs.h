// The job runner: the record through which the background pipeline publishes what it is doing,
// the lock that guards it, the stop flag, and the progress reporter handed to each phase.
//
// Thread-safety: every member function may be called from any thread, except that the destructor
// must not run alongside another call. The lock guards the record and the current phase's start,
// and is held for the copy or update alone, never during a phase's work.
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
#include <utility>

#include "common/progress.h"
#include "language/language.h"
#include "library/db.h"
#include "lookup/lookup.h"

namespace tonwart::language {
class Alongside;
}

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
  // What kind of failure ended the last run, for the page's advice: "network" (the web services
  // out of reach), "acoustid_key" (AcoustID refused the key), "speech_model" (the speech model
  // could not be fetched or loaded) or "other"; null while `error` is.
  std::optional<std::string> error_kind;
  // The speech model download under way in the current phase: bytes received and the whole size
  // (0 while unknown); nothing when no download runs.
  std::optional<std::pair<long long, long long>> download;
  // The library's file counts as the running phase sees them, its uncommitted rows included, taken
  // with its progress; nothing outside a phase that reports progress. Not part of the JSON record:
  // the status answer puts them in place of the committed counts, so they keep pace with "done".
  std::optional<db::FileCounts> counts;

  nlohmann::ordered_json to_json() const;
};

// The last run's end as kept in the database across launches (settings::LAST_RUN): its end mark,
// end time and error kind. The runner stores it when a run ends.
nlohmann::ordered_json last_run_json(const JobState& state);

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
  std::optional<std::optional<std::string>> error_kind;
  std::optional<std::optional<std::pair<long long, long long>>> download;
  std::optional<std::optional<db::FileCounts>> counts;
};

// The stop flag and the progress reporter handed to each phase (common/progress.h), and the
// collaborators fixed when the runner is made: the speech model loader of the language phase and
// the factory of the lookup phase's client. Each module owns its type; the runner only holds them.
using language::ModelLoader;
using lookup::ClientFactory;
using tonwart::Progress;
using tonwart::StopFlag;

// The collaborators a runner gets when none are given: the speech model fetched (on first use)
// and loaded from the models folder, and a web-service client with the given key on the run's
// connection and default settings otherwise.
ModelLoader default_model_loader();
ClientFactory default_client_factory();

class Runner {
 public:
  // Empty collaborators are replaced by the defaults above.
  explicit Runner(std::filesystem::path db_path, ModelLoader model_loader = {},
                  ClientFactory client_factory = {});
  // Sets the stop flag and waits for a live worker to end. A phase stops before its next item;
  // web-service requests, their pauses and a model download end within about a second, but other
  // steps in progress finish first: one file's analysis, or the duplicates or proposals phase,
  // which do not look at the flag. A detection that a stop left behind beside the lookup is waited
  // for as well. The program never waits here on its way out: it ends the process without
  // destroying its runner.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts a pipeline run over the folder `root` on a worker thread of its own and returns true;
  // returns false and changes nothing while the last run is still running (once the record says it
  // is over, waits for its worker to end). Two calls at the same moment never both start a worker.
  bool start(const std::string& root);

  // A copy of the record, taken under the lock.
  JobState status() const;
  // Sets the stop flag; the record is not changed. It stays set until the next start clears it.
  void stop();
  // When a worker was ever started, waits until it has ended (at most `timeout` when given).
  void wait(std::optional<std::chrono::duration<double>> timeout = std::nullopt);

 private:
  friend class RunnerInternal;  // the tests' access, jobs/jobs_internal.h

  // The run itself, on the worker thread: scan, fingerprint, duplicates, lookup, language (when
  // the setting use_whisper is "1"; its work begins beside the lookup), proposals; a stop skips to
  // the proposals. Never throws: a
  // failure ends the run with phase "error" and its message in `error`; a network failure of the
  // lookup still rebuilds the proposals. Always ends with running false and finished_at set.
  void _run(const std::string& root);
  // The phases of a run in order, on the run's connection; failures pass on to _run.
  void run_phases(db::Connection& conn, const std::string& root);

  // The lookup phase, with the language work beside it when the language phase is to follow.
  void run_lookup(db::Connection& conn, const Progress& progress, const ModelLoader& model);
  // Ends the language work, clears a download's figures, and rebuilds the proposals: "stopped" or
  // "done".
  void end_phases(db::Connection& conn);
  // Puts the model download's figures into the record.
  language::DownloadProgress download_reporter();

  // Updates of the record, each in one step under the lock.
  void _set(const JobChanges& changes);
  // Notes the phase's start on the clock, then sets phase, done 0, total 0, eta_s null.
  void _phase(const std::string& name);
  // The progress reporter: sets done, total and the estimate of the seconds left, and, with the
  // phase's connection and at most every COUNTS_EVERY seconds, the counts that connection sees.
  void _progress(long long done, long long total, db::Connection* conn = nullptr);
  // _set without the lock, for callers that hold it.
  void apply(const JobChanges& changes);
  // Ends the run with phase "error", the message and its kind, in one step.
  void fail(const std::string& message, const std::string& kind);
  // Keeps the run's end (settings::LAST_RUN) on a connection of its own; a failure is only logged.
  void remember_end();

  const std::filesystem::path db_path_;
  const ModelLoader model_loader_;
  const ClientFactory client_factory_;
  StopFlag stop_event_;
  // Seconds on a monotonic clock; replaced only by tests, before the runner is used.
  std::function<double()> clock_;

  mutable std::mutex lock_;
  // Guarded by lock_: the record, and the clock reading when the current phase began.
  JobState state_;
  double phase_start_ = 0.0;
  // The clock reading when the counts were last taken; only the worker uses it.
  double counts_at_ = -1e9;

  // The worker of the last start; start() sets it, wait() and the destructor join it.
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> thread_alive_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex thread_mu_;
  // The language work beside the last run's lookup; only the worker uses it. An abandoned one may
  // still finish a detection, so it is collected when the next run replaces it, or here.
  std::unique_ptr<language::Alongside> alongside_;
};

// How often, at most, the progress reporter reads the counts (seconds).
inline constexpr double COUNTS_EVERY = 0.25;

// Rounds to the nearest whole number, halves to the even neighbour (2.5 → 2, 3.5 → 4).
long long round_half_even(double x);

}  // namespace tonwart::jobs
