// Spoken-language detection: the pipeline's `language` phase. For every looked-up file for which
// MusicBrainz named no language, and whose comment carries no language label yet, it listens to the
// middle minute of the audio and records the sung language with its probability, or "zxx" (no
// linguistic content) when the clip holds hardly any speech.
//
// The speech engine is whisper.cpp on the CPU: the model "small" with 8-bit weights for language
// identification, Silero for voice activity. Both model files live in model_dir(); when one is
// missing it is fetched there first (see fetch_model_file). FFmpeg decodes the audio. Engine and
// decoding live in the media module, loaded on first use (media/media.h): where it is missing, the
// calls that need it throw media::ModuleUnavailable, and run() ends with it.
//
// Thread-safety: the free functions may be called from any thread. A Model is used by one thread at
// a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/progress.h"

namespace tonwart::db {
class Connection;
}

namespace tonwart::language {

namespace fs = std::filesystem;

inline constexpr int SR = 16000;                  // samples per second of the decoded audio
inline constexpr int CLIP_SECONDS = 60;           // length of the analysed clip
inline constexpr double MIN_SPEECH_RATIO = 0.05;  // below this share of speech a file is instrumental
inline constexpr std::string_view MODEL_SIZE = "small";

// The model files in the models folder.
inline constexpr std::string_view MODEL_FILE = "ggml-small-q8_0.bin";
inline constexpr std::string_view VAD_FILE = "ggml-silero-v6.2.0.bin";

// What the two model files weigh together, in bytes, as the first use downloads them (the Whisper
// model about 264 MB, the speech detector under 1 MB). The page names it before the user opts in.
inline constexpr long long DOWNLOAD_BYTES = 265'000'000;

// Beside each downloaded model file, under its name with this ending: the SHA-256 it was checked
// against, as "<hex>  <name>" (the form sha256sum reads), readable by the owner alone.
inline constexpr std::string_view RECORD_SUFFIX = ".sha256";

// How far one model file download may go.
struct DownloadLimits {
  // A transfer slower than 1 kB/s for this long, one that has stopped altogether included, ends.
  std::chrono::seconds stall{60};
  // Never more bytes than this, nor more than the server announced.
  long long max_bytes = 1LL << 30;
};

// The speech model cannot be had: its files can neither be found in the models folder nor fetched,
// or they do not load. The message names the file and the reason, for the log.
class ModelUnavailable : public Error {
 public:
  using Error::Error;
};

// Told how a model file download goes: its name, the bytes received so far and the whole size (0
// while the server has not said). Called on the downloading thread, often; keep it cheap.
using DownloadProgress = std::function<void(std::string_view name, long long done, long long total)>;

// Installs `report` for downloads on the calling thread for the life of the object, and puts the
// previous one back afterwards. The job runner wraps its language phase in one.
class DownloadReporting {
 public:
  explicit DownloadReporting(DownloadProgress report);
  ~DownloadReporting();
  DownloadReporting(const DownloadReporting&) = delete;
  DownloadReporting& operator=(const DownloadReporting&) = delete;

 private:
  DownloadProgress previous_;
};

// Lets `stop` end model downloads on the calling thread within about a second (with Stopped) for
// the life of the object, and puts the previous flag back afterwards. run() watches its own.
class DownloadStopping {
 public:
  explicit DownloadStopping(const StopFlag* stop);
  ~DownloadStopping();
  DownloadStopping(const DownloadStopping&) = delete;
  DownloadStopping& operator=(const DownloadStopping&) = delete;

 private:
  const StopFlag* previous_;
};

// Mono samples at SR samples per second.
using Audio = std::vector<float>;
// (language code, probability from 0 to 1)
using Detection = std::pair<std::string, double>;
// Measures the share of speech in a clip.
using SpeechRatio = std::function<double(std::span<const float>)>;

// A loaded speech model that names the language spoken in a clip.
class Model {
 public:
  virtual ~Model() = default;
  // The most likely language of the clip (mono, SR samples per second) and its probability, judged
  // on up to `windows` 30-second detection windows. The Whisper model uses the second window only when
  // the clip is at least 45 s long (the last 30 s of the clip; the two halves of a full minute) and
  // answers with the language whose probability, averaged over the windows, is highest, with that
  // average. Throws Error when the engine fails or the clip is empty.
  virtual Detection identify(std::span<const float> clip, int windows) = 0;
};

// Gives the model when the language phase first needs it (the job runner's, or a test's stand-in).
using ModelLoader = std::function<std::shared_ptr<Model>()>;

// A loader that calls `loader` until it has given a model once and from then on hands out that
// model, from any thread (one call at a time). A run shares one between its language work beside
// the lookup and its language phase, so the model is loaded once per run.
ModelLoader load_once(ModelLoader loader);

// The models folder: "models" in the support folder (~/Library/Application Support/Tonwart/models on
// macOS, $XDG_DATA_HOME/Tonwart/models on Linux). It is not created here.
fs::path model_dir();

// The number of CPU threads the engine computes with: one fewer than the machine's logical
// processors, at least 1 (1 when the number cannot be determined).
int thread_count();

// Makes sure `dir`/`name` exists, fetching it when it does not: from
// <TONWART_MODEL_URL>/<name> when that variable is set, else from the file's home on the model hub.
// The download goes to a temporary name in `dir`, within `limits`, is checked against the SHA-256
// the server announces in its X-Linked-Etag header and for the ggml file header, and only then
// renamed to `name`, its record (RECORD_SUFFIX) beside it; on any failure the temporary file is
// removed and Error is thrown, so nothing is left that a later start would take for the model.
// Under run(), a set stop flag ends the download within about a second with Stopped. Progress
// goes to the log. `dir` is created when missing. Returns the path of the file. A present file is
// taken as it is (load_model checks it). Not safe against two processes fetching into the same
// folder at once.
fs::path fetch_model_file(const fs::path& dir, std::string_view name, const DownloadLimits& limits = {});

// The Whisper model of size MODEL_SIZE with 8-bit weights, on the CPU with thread_count() threads,
// from model_dir() (both files fetched there first when missing). Each file must still have the
// checksum of its record and must load (the speech detector is opened once to see that it does);
// one that does not is removed with its record, so the next run fetches it again. Throws
// ModelUnavailable when a file can neither be found nor fetched, or fails these checks; Stopped
// when a stop ends a download.
std::shared_ptr<Model> load_model();
// The same from a given model file (no fetching).
std::shared_ptr<Model> load_model_file(const fs::path& file, int threads);

// Decodes the whole audio file into mono samples at SR samples per second. Throws Error
// ("Audio nicht lesbar: {path}") when the file cannot be opened, holds no audio stream, or fails to
// decode.
Audio decode_audio(const fs::path& path);

// The middle CLIP_SECONDS of the audio, or all of it when it is no longer: a view into `audio`.
std::span<const float> middle_clip(std::span<const float> audio);

// middle_clip(decode_audio(path)), decoded from shortly before the clip only when the container
// states the audio's length: the clip begins where middle_clip would begin in a whole decode of that
// length. Files that state none, are short, or where the seek cannot place the clip are decoded
// whole. Throws like decode_audio.
Audio decode_clip(const fs::path& path);

// The share of the audio that the voice-activity detector takes for speech (speech segments with at
// least 500 ms of silence between them, summed, divided by the length; 0 for empty audio). Loads the
// detector from model_dir() (fetching it when missing) on each call. Throws ModelUnavailable when
// the detector cannot be loaded (and removes its file, to be fetched again), Error when it fails.
double vad_speech_ratio(std::span<const float> audio);
// The same with the detector file given (which is never removed).
double vad_speech_ratio_with(const fs::path& vad_file, std::span<const float> audio);

// The language of one audio file: decode, cut the middle clip, and when `speech_ratio` of the clip is
// below MIN_SPEECH_RATIO answer ("zxx", 0.5) without asking the model; otherwise the model's answer
// on two detection windows. Throws on any failure.
Detection detect(const fs::path& path, Model& model, const SpeechRatio& speech_ratio = vad_speech_ratio);

// A file that the phase selects (see run()).
struct PendingFile {
  std::int64_t id;
  std::string path;
};
// The files the phase selects, in id order, from those with an id above `after_id` only.
std::vector<PendingFile> pending_files(db::Connection& conn, std::int64_t after_id = 0);

// What one file's detection came to: its language, or nothing for a failure (logged), or a stop
// that cut the detector's download short (nothing to store).
struct Analysis {
  bool stopped = false;
  std::optional<Detection> detection;
};
// detect() for one selected file, its failures caught, except ModelUnavailable (a detector that
// cannot be loaded), which passes.
Analysis analyse(const PendingFile& file, Model& model, const SpeechRatio& speech_ratio);
// Stores an analysis that was not stopped: lang_code, lang_prob, lang_src "whisper" and lang_done
// 1, or for a failure lang_done -1 alone. Not committed.
void store(db::Connection& conn, std::int64_t id, const Analysis& analysis);

// The phase. Selects every file row with no error, looked up (lookup_done ≠ 0), without a language
// from the lookup (lk_lang null) and not yet handled here (lang_done 0); leaves out those whose
// comment already carries a language label (they stay at lang_done 0). When any remain, loads the
// model once with `model_loader`, then for each file, unless `stop` is set: detect, store lang_code,
// lang_prob, lang_src "whisper" and lang_done 1, or on any failure lang_done -1 alone; commit; report
// (position, number of files). A failure of `model_loader` is not caught, nor is ModelUnavailable
// from a file's detection (a detector that cannot be loaded), which ends the phase with that file
// unmarked; nor is media::ModuleUnavailable. A stop during the model's download or a file's ends the phase
// like a stop between files. The model is released when the phase ends.
void run(db::Connection& conn, const ModelLoader& model_loader = load_model, const Progress& progress = {},
         const StopFlag* stop = nullptr, const SpeechRatio& speech_ratio = vad_speech_ratio);

}  // namespace tonwart::language
