#include "jobs/jobs.h"

#include <chrono>
#include <cmath>
#include <exception>

#include "common/clock.h"
#include "common/log.h"
#include "duplicates/fingerprint.h"
#include "duplicates/grouping.h"
#include "language/alongside.h"
#include "language/language.h"
#include "library/db.h"
#include "library/scanner.h"
#include "library/settings.h"
#include "library/text_search.h"
#include "lookup/lookup.h"
#include "proposals/proposals.h"

namespace tonwart::jobs {

ModelLoader default_model_loader() {
  return [] { return language::load_model(); };
}

ClientFactory default_client_factory() {
  return [](const std::optional<std::string>& key, db::Connection& conn) {
    return std::make_unique<lookup::Client>(key, conn);
  };
}

nlohmann::ordered_json JobState::to_json() const {
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (v) return *v;
    return nullptr;
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["running"] = running;
  j["phase"] = opt(phase);
  j["done"] = done;
  j["total"] = total;
  j["eta_s"] = opt(eta_s);
  j["error"] = opt(error);
  j["finished_at"] = opt(finished_at);
  j["root"] = opt(root);
  j["error_kind"] = opt(error_kind);
  if (download)
    j["download"] = {{"done", download->first}, {"total", download->second}};
  else
    j["download"] = nullptr;
  return j;
}

nlohmann::ordered_json last_run_json(const JobState& state) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["phase"] = state.phase ? nlohmann::ordered_json(*state.phase) : nlohmann::ordered_json(nullptr);
  j["finished_at"] =
      state.finished_at ? nlohmann::ordered_json(*state.finished_at) : nlohmann::ordered_json(nullptr);
  j["error_kind"] =
      state.error_kind ? nlohmann::ordered_json(*state.error_kind) : nlohmann::ordered_json(nullptr);
  return j;
}

long long round_half_even(double x) {
  return static_cast<long long>(std::nearbyint(x));
}

Runner::Runner(std::filesystem::path db_path, ModelLoader model_loader, ClientFactory client_factory)
    : db_path_(std::move(db_path)),
      model_loader_(model_loader ? std::move(model_loader) : default_model_loader()),
      client_factory_(client_factory ? std::move(client_factory) : default_client_factory()),
      clock_(&clock::monotonic_seconds) {}

Runner::~Runner() {
  // The worker uses this runner to its last step, so it must end before the runner does.
  stop_event_.set();
  std::lock_guard g(thread_mu_);
  if (thread_.joinable()) thread_.join();
}

JobState Runner::status() const {
  std::lock_guard g(lock_);
  return state_;
}

void Runner::stop() {
  stop_event_.set();
}

void Runner::wait(std::optional<std::chrono::duration<double>> timeout) {
  std::lock_guard g(thread_mu_);
  if (!thread_.joinable()) return;
  if (!timeout) {
    thread_.join();
    return;
  }
  auto until =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout);
  while (thread_alive_->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!thread_alive_->load()) thread_.join();
}

void Runner::apply(const JobChanges& c) {
  if (c.running) state_.running = *c.running;
  if (c.phase) state_.phase = *c.phase;
  if (c.done) state_.done = *c.done;
  if (c.total) state_.total = *c.total;
  if (c.eta_s) state_.eta_s = *c.eta_s;
  if (c.error) state_.error = *c.error;
  if (c.finished_at) state_.finished_at = *c.finished_at;
  if (c.root) state_.root = *c.root;
  if (c.error_kind) state_.error_kind = *c.error_kind;
  if (c.download) state_.download = *c.download;
  if (c.counts) state_.counts = *c.counts;
}

void Runner::_set(const JobChanges& c) {
  std::lock_guard g(lock_);
  apply(c);
}

void Runner::_phase(const std::string& name) {
  const double now = clock_();
  JobChanges c;
  c.phase = name;
  c.done = 0;
  c.total = 0;
  c.eta_s = std::optional<long long>();
  c.download = std::optional<std::pair<long long, long long>>();
  c.counts = std::optional<db::FileCounts>();
  std::lock_guard g(lock_);
  phase_start_ = now;
  apply(c);
}

void Runner::_progress(long long done, long long total, db::Connection* conn) {
  const double now = clock_();
  JobChanges c;
  c.done = done;
  c.total = total;
  // Read on the phase's own connection, so the rows it has not committed yet are counted too.
  if (conn != nullptr && (now - counts_at_ >= COUNTS_EVERY || done == total)) {
    c.counts = std::optional<db::FileCounts>(db::file_counts(*conn));
    counts_at_ = now;
  }
  std::lock_guard g(lock_);
  const double elapsed = now - phase_start_;
  std::optional<long long> eta;
  if (done != 0 && total != 0)
    eta = round_half_even(elapsed / static_cast<double>(done) * static_cast<double>(total - done));
  c.eta_s = eta;
  apply(c);
}

bool Runner::start(const std::string& root) {
  // thread_mu_ makes the check and the launch one step for concurrent starts; the record's own
  // lock is taken inside _set only.
  std::lock_guard g(thread_mu_);
  if (thread_alive_->load()) {
    if (status().running) return false;
    // The record already says the run is over and the worker only keeps the run's end: a start
    // on that news waits for it instead of being refused as busy.
    thread_.join();
  }
  stop_event_.clear();
  JobChanges c;
  c.running = true;
  c.error = std::optional<std::string>();
  c.error_kind = std::optional<std::string>();
  c.download = std::optional<std::pair<long long, long long>>();
  c.root = root;
  c.finished_at = std::optional<double>();
  _set(c);
  if (thread_.joinable()) thread_.join();  // the last worker has ended; collect it
  thread_alive_->store(true);
  thread_ = std::thread([this, root, alive = thread_alive_] {
    _run(root);
    alive->store(false);
  });
  return true;
}

void Runner::run_phases(db::Connection& conn, const std::string& root) {
  auto stopped = [&] { return stop_event_.is_set(); };
  const Progress progress = [this, &conn](long long done, long long total) { _progress(done, total, &conn); };
  settings::set_root(conn, root);
  // Loaded once for the run when a file first needs it, and released with the run.
  const ModelLoader model = language::load_once(model_loader_);

  _phase("scan");
  scanner::scan(conn, root, progress, &stop_event_);
  if (!stopped()) {
    text_search::catch_up(conn);  // the new files, for the views' text filters
    _phase("fingerprint");
    fingerprint::run(conn, progress, &stop_event_);
  }
  if (!stopped()) {
    _phase("duplicates");
    duplicates::find_groups(conn);
  }
  if (!stopped()) {
    _phase("lookup");
    run_lookup(conn, progress, model);
  }
  if (!stopped() && settings::use_whisper(conn)) {
    _phase("language");
    // What the work beside the lookup has not done, and, without that work, everything.
    const bool finished = !alongside_ || alongside_->finish(&stop_event_);
    if (alongside_ && alongside_->failure()) std::rethrow_exception(alongside_->failure());
    const language::DownloadReporting reporting(download_reporter());
    if (finished) language::run(conn, model, progress, &stop_event_);
  }
  end_phases(conn);
}

language::DownloadProgress Runner::download_reporter() {
  // A first use downloads the model; the page shows how far that has come.
  return [this](std::string_view, long long done, long long total) {
    JobChanges d;
    d.download = std::make_pair(done, total);
    _set(d);
  };
}

void Runner::run_lookup(db::Connection& conn, const Progress& progress, const ModelLoader& model) {
  // With the language phase to come, its work starts on each file the lookup stores, on a thread
  // of its own, while the lookup waits on the services. A failure to get the model there ends the
  // lookup before its next file. An earlier run's abandoned work ends first.
  alongside_.reset();
  if (settings::use_whisper(conn))
    alongside_ = std::make_unique<language::Alongside>(db_path_, model, download_reporter());
  const Progress reporting = [this, &progress](long long done, long long total) {
    progress(done, total);
    if (!alongside_) return;
    alongside_->wake();
    if (auto failure = alongside_->failure()) std::rethrow_exception(failure);
  };
  auto client = client_factory_(settings::acoustid_key(conn), conn);
  try {
    lookup::run(conn, *client, reporting, &stop_event_);
  } catch (...) {
    // Nothing more is stored beside a run that fails, so the proposals rebuilt after a network
    // failure see every language result there will be.
    if (alongside_) alongside_->abandon();
    throw;
  }
  if (!alongside_) return;
  if (auto failure = alongside_->failure()) std::rethrow_exception(failure);
  // A stop leaves a detection under way behind: nothing of it is stored.
  if (stop_event_.is_set()) alongside_->abandon();
}

void Runner::end_phases(db::Connection& conn) {
  if (alongside_) alongside_->abandon();
  JobChanges finished;
  finished.download = std::optional<std::pair<long long, long long>>();
  _set(finished);
  _phase("proposals");
  proposals::build(conn, settings::comment_lang(conn));
  JobChanges c;
  c.phase = std::string(stop_event_.is_set() ? "stopped" : "done");
  _set(c);
}

void Runner::fail(const std::string& message, const std::string& kind) {
  JobChanges c;
  c.error = message;
  c.error_kind = kind;
  c.phase = std::string("error");
  c.download = std::optional<std::pair<long long, long long>>();
  c.counts = std::optional<db::FileCounts>();
  _set(c);
}

void Runner::remember_end() {
  try {
    auto conn = db::connect(db_path_);
    settings::set_last_run(conn, last_run_json(status()).dump());
  } catch (...) {
    log::exception(log::get("jobs"), "keeping the run's end failed", std::current_exception());
  }
}

void Runner::_run(const std::string& root) {
  auto logger = log::get("jobs");
  // The run's connection is opened inside the protection too: a database that cannot be opened
  // ends the run like any other failure instead of leaving it "running" for ever.
  std::optional<db::Connection> conn;
  try {
    conn.emplace(db::connect(db_path_));
    run_phases(*conn, root);
  } catch (const lookup::NetworkError& e) {
    logger->warn("the run ends on a network failure: {}", e.what());
    fail(std::string("network: ") + e.what(), "network");
    // What was looked up so far still yields proposals; phase stays "error".
    try {
      proposals::build(*conn, settings::comment_lang(*conn));
    } catch (...) {
      log::failure(logger, "rebuilding the proposals after the network failure failed",
                   std::current_exception());
    }
  } catch (const lookup::AcoustidRejected& e) {
    logger->warn("AcoustID refused the key: {}", e.what());
    fail(e.what(), "acoustid_key");
  } catch (const language::ModelUnavailable& e) {
    logger->warn("the speech model is not available: {}", e.what());
    fail(e.what(), "speech_model");
  } catch (...) {
    log::failure(logger, "the run failed", std::current_exception());
    fail(message_of(std::current_exception()), "other");
  }
  // Closed before the record says the run is over, so an action started on that news does not
  // meet the run's transaction. Closing discards whatever a phase left uncommitted.
  conn.reset();
  JobChanges c;
  c.running = false;
  c.finished_at = clock::now_seconds();
  c.eta_s = std::optional<long long>();
  c.counts = std::optional<db::FileCounts>();
  _set(c);
  remember_end();
}

}  // namespace tonwart::jobs
