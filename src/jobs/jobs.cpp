#include "jobs/jobs.h"

#include <cmath>

namespace tonwart::jobs {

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
  return j;
}

long long round_half_even(double x) { return static_cast<long long>(std::nearbyint(x)); }

Runner::Runner(std::filesystem::path db_path_, ModelLoader model_loader_, ClientFactory client_factory_)
    : db_path(std::move(db_path_)),
      model_loader(std::move(model_loader_)),
      client_factory(std::move(client_factory_)) {}

Runner::~Runner() {
  // The worker never keeps the process alive; a runner that goes away leaves it running detached.
  if (thread_.joinable()) thread_.detach();
}

double Runner::monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

JobState Runner::status() const {
  std::lock_guard g(lock_);
  return state_;
}

void Runner::stop() { stop_event.set(); }

void Runner::wait(std::optional<std::chrono::duration<double>> timeout) {
  std::lock_guard g(thread_mu_);
  if (!thread_.joinable()) return;
  if (!timeout) {
    thread_.join();
    return;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout);
  while (thread_alive_->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!thread_alive_->load()) thread_.join();
}

void Runner::_set(const JobChanges& c) {
  std::lock_guard g(lock_);
  if (c.running) state_.running = *c.running;
  if (c.phase) state_.phase = *c.phase;
  if (c.done) state_.done = *c.done;
  if (c.total) state_.total = *c.total;
  if (c.eta_s) state_.eta_s = *c.eta_s;
  if (c.error) state_.error = *c.error;
  if (c.finished_at) state_.finished_at = *c.finished_at;
  if (c.root) state_.root = *c.root;
}

void Runner::_phase(const std::string& name) {
  _phase_start = clock();
  JobChanges c;
  c.phase = name;
  c.done = 0;
  c.total = 0;
  c.eta_s = std::optional<long long>();
  _set(c);
}

void Runner::_progress(long long done, long long total) {
  double elapsed = clock() - _phase_start;
  std::optional<long long> eta;
  if (done != 0 && total != 0)
    eta = round_half_even(elapsed / static_cast<double>(done) * static_cast<double>(total - done));
  JobChanges c;
  c.done = done;
  c.total = total;
  c.eta_s = eta;
  _set(c);
}

Progress Runner::progress_reporter() {
  return [this](long long done, long long total) { _progress(done, total); };
}

}  // namespace tonwart::jobs
