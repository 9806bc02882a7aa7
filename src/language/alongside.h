// Language work beside the lookup. While the lookup phase stores its files, a thread of its own,
// with its own connection, takes each file the language phase selects as soon as the lookup has
// committed it, one at a time in id order, and stores the result as the phase does: the same
// selection, the same detection, a commit per file. Whatever it has not done when the lookup ends
// is left to the language phase, which follows. The work never reports progress; the lookup does.
//
// A stop must not wait for a detection, which can take tens of seconds: abandon() does not wait
// for it, and the detection under way is dropped when it ends (its file keeps lang_done 0). The
// thread is collected when the object goes.
//
// Thread-safety: wake(), finish(), abandon() and failure() may be called from any thread.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>

#include "common/progress.h"
#include "language/language.h"

namespace tonwart::language {

class Alongside {
 public:
  // Starts the work on the database at `db_path`. `model_loader` is called when the first file
  // needs the model (the run's shared loader, see load_once); `download_progress` is told how a
  // model download goes, never after abandon() has returned.
  Alongside(std::filesystem::path db_path, ModelLoader model_loader, DownloadProgress download_progress,
            SpeechRatio speech_ratio = vad_speech_ratio);
  // abandon(), then waits for the thread to end.
  ~Alongside();
  Alongside(const Alongside&) = delete;
  Alongside& operator=(const Alongside&) = delete;

  // Says that files may have been committed since: the work looks for them at once.
  void wake();
  // Ends the work once the file under way is stored; returns when it has ended. A set `stop` cuts
  // the wait short: the work is then abandoned, and false returned.
  bool finish(const StopFlag* stop);
  // Ends the work: nothing more is stored, and a detection under way is dropped when it ends. A
  // model load under way is waited for (a download ends within about a second), else it returns
  // at once.
  void abandon();
  // What ended the work early: the model loader's failure, or ModelUnavailable from a detector that
  // cannot be loaded. Null while there is none.
  std::exception_ptr failure() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tonwart::language
