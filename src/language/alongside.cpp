#include "language/alongside.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "library/db.h"

namespace tonwart::language {

struct Alongside::State {
  std::filesystem::path db_path;
  ModelLoader model_loader;
  DownloadProgress download_progress;
  SpeechRatio speech_ratio;

  mutable std::mutex mu;
  std::condition_variable changed;
  bool woken = false;
  bool finishing = false;
  bool ended = false;
  bool loading = false;  // in the model loader
  std::exception_ptr failure;
  // Set by abandon(); ends a model download, and once it is set nothing more is stored or reported.
  StopFlag quit;
  std::thread thread;

  bool going() const {
    std::lock_guard guard(mu);
    return !finishing && !quit.is_set();
  }
  // Waits until a wake(), finish() or abandon(), or at most a quarter of a second.
  void wait_for_news() {
    std::unique_lock guard(mu);
    changed.wait_for(guard, std::chrono::milliseconds(250),
                     [&] { return woken || finishing || quit.is_set(); });
    woken = false;
  }
  void set_loading(bool now) {
    {
      std::lock_guard guard(mu);
      loading = now;
    }
    changed.notify_all();
  }
  void work();
};

void Alongside::State::work() {
  const DownloadStopping watched(&quit);
  const DownloadReporting reporting([this](std::string_view name, long long done, long long total) {
    std::lock_guard guard(mu);
    if (!quit.is_set() && download_progress) download_progress(name, done, total);
  });
  try {
    auto conn = db::connect(db_path);
    std::shared_ptr<Model> model;
    // The lookup commits its files in id order; files left from an earlier run come in the first
    // round. One that the lookup stores below a file already seen waits for the language phase.
    std::int64_t seen = 0;
    while (going()) {
      const std::vector<PendingFile> files = pending_files(conn, seen);
      if (files.empty()) wait_for_news();
      for (const PendingFile& file : files) {
        if (!going()) break;
        if (!model) {
          set_loading(true);
          model = model_loader();
          set_loading(false);
          if (!model) throw ModelUnavailable("Sprachmodell nicht geladen");
        }
        const Analysis analysis = analyse(file, *model, speech_ratio);
        std::lock_guard guard(mu);
        if (analysis.stopped || quit.is_set()) break;
        store(conn, file.id, analysis);
        conn.commit();
        seen = file.id;
      }
    }
  } catch (const Stopped&) {
    // A model download that abandon() cut short.
  } catch (...) {
    std::lock_guard guard(mu);
    failure = std::current_exception();
  }
  // The run's loader keeps the model it gave; the model goes once the run lets go of it as well.
  model_loader = nullptr;
  {
    std::lock_guard guard(mu);
    ended = true;
  }
  changed.notify_all();
}

Alongside::Alongside(std::filesystem::path db_path, ModelLoader model_loader,
                     DownloadProgress download_progress, SpeechRatio speech_ratio)
    : state_(std::make_shared<State>()) {
  state_->db_path = std::move(db_path);
  state_->model_loader = std::move(model_loader);
  state_->download_progress = std::move(download_progress);
  state_->speech_ratio = std::move(speech_ratio);
  state_->thread = std::thread([state = state_] { state->work(); });
}

Alongside::~Alongside() {
  abandon();
  state_->thread.join();
}

void Alongside::wake() {
  {
    std::lock_guard guard(state_->mu);
    state_->woken = true;
  }
  state_->changed.notify_all();
}

bool Alongside::finish(const StopFlag* stop) {
  std::unique_lock guard(state_->mu);
  state_->finishing = true;
  state_->changed.notify_all();
  while (!state_->ended) {
    if (stop && stop->is_set()) {
      guard.unlock();
      abandon();
      return false;
    }
    state_->changed.wait_for(guard, std::chrono::milliseconds(50));
  }
  return true;
}

void Alongside::abandon() {
  std::unique_lock guard(state_->mu);
  state_->quit.set();
  state_->changed.notify_all();
  // A download ends within about a second of the stop and removes what it had fetched; a load
  // from the disk takes a few seconds. Either is waited for, so that nothing is left behind.
  state_->changed.wait(guard, [this] { return !state_->loading || state_->ended; });
}

std::exception_ptr Alongside::failure() const {
  std::lock_guard guard(state_->mu);
  return state_->failure;
}

}  // namespace tonwart::language
