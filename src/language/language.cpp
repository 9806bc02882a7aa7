#include "language/language.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/strings.h"
#include "language/langnames.h"
#include "language/language_internal.h"
#include "library/db.h"
#include "media/media.h"

namespace tonwart::language {

namespace {

std::shared_ptr<spdlog::logger> _log() {
  return log::get("language");
}

// A model loaded in the media module; the windows and how they are combined are the module's
// (media/engine.cpp).
class WhisperModel : public Model {
 public:
  WhisperModel(const TonwartMediaApi& api, void* handle) : api_(api), handle_(handle) {}
  ~WhisperModel() override { api_.model_free(handle_); }
  WhisperModel(const WhisperModel&) = delete;
  WhisperModel& operator=(const WhisperModel&) = delete;

  Detection identify(std::span<const float> clip, int windows) override {
    if (clip.empty()) throw Error("Sprache nicht erkennbar: keine Audiodaten");
    char code[16] = "";
    char error[512] = "";
    double probability = 0;
    if (api_.model_identify(handle_, clip.data(), clip.size(), windows, code, sizeof code, &probability,
                            error, sizeof error) != TONWART_MEDIA_OK)
      throw Error(error);
    return {code, probability};
  }

 private:
  const TonwartMediaApi& api_;
  void* handle_;
};

}  // namespace

int thread_count() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 2;
  return std::max(1, static_cast<int>(n) - 1);
}

std::shared_ptr<Model> load_model_file(const fs::path& file, int threads) {
  const TonwartMediaApi& api = media::api();
  if (!fs::is_regular_file(file)) throw Error("Sprachmodell nicht gefunden: " + file.string());
  void* handle = api.model_load(file.c_str(), threads);
  if (!handle) throw Error("Sprachmodell nicht ladbar: " + file.string());
  return std::make_shared<WhisperModel>(api, handle);
}

ModelLoader load_once(ModelLoader loader) {
  struct Once {
    std::mutex mu;
    ModelLoader loader;
    std::shared_ptr<Model> model;
  };
  auto once = std::make_shared<Once>();
  once->loader = std::move(loader);
  return [once] {
    std::lock_guard guard(once->mu);
    if (!once->model) once->model = once->loader();
    return once->model;
  };
}

namespace {

// Throws ModelUnavailable unless the detector in `file` loads.
void open_detector(const fs::path& file) {
  char error[512] = "";
  double ratio = 0;
  const int status =
      media::api().vad_ratio(file.c_str(), thread_count(), nullptr, 0, &ratio, error, sizeof error);
  if (status == TONWART_MEDIA_UNAVAILABLE) throw ModelUnavailable(error);
  if (status != TONWART_MEDIA_OK) throw Error(error);
}

// Runs `load` on a model file that still has its recorded checksum. A file that has not, or that
// does not load, is removed with its record and ModelUnavailable raised: a bad file is never kept.
template <typename Load>
void load_checked(const fs::path& file, Load load) {
  try {
    check_record(file);
    load();
  } catch (const Error& e) {
    discard_model_file(file);
    throw ModelUnavailable(std::string(e.what()) + "; beim nächsten Lauf wird sie neu geladen");
  }
}

}  // namespace

std::shared_ptr<Model> load_model() {
  // Without the module no model could run: say so before a download of hundreds of megabytes.
  media::api();
  const fs::path dir = model_dir();
  try {
    // Both files are fetched and checked here, before any audio is looked at: a detector that can
    // neither be fetched nor loaded ends the phase like a missing model, instead of failing every
    // file on its own.
    const fs::path vad = fetch_model_file(dir, VAD_FILE);
    const fs::path file = fetch_model_file(dir, MODEL_FILE);
    load_checked(vad, [&] { open_detector(vad); });
    _log()->info("loading the speech model {} ({}) with {} threads", MODEL_SIZE, file.string(),
                 thread_count());
    std::shared_ptr<Model> model;
    load_checked(file, [&] { model = load_model_file(file, thread_count()); });
    return model;
  } catch (const Stopped&) {
    throw;
  } catch (const ModelUnavailable&) {
    throw;
  } catch (const Error& e) {
    throw ModelUnavailable(e.what());
  } catch (const fs::filesystem_error& e) {
    // The models folder cannot be made or read: as unavailable as a failed download.
    throw ModelUnavailable(e.what());
  }
}

namespace {

// The audio of `path` decoded by the media module: all of it, or its middle `clip_samples`.
Audio decoded(const fs::path& path, std::size_t clip_samples) {
  const TonwartMediaApi& api = media::api();
  float* samples = nullptr;
  std::size_t count = 0;
  char error[1024] = "";
  if (api.decode(path.c_str(), clip_samples, &samples, &count, error, sizeof error) != TONWART_MEDIA_OK)
    throw Error(error);
  std::unique_ptr<float, void (*)(float*)> owned(samples, api.free_samples);
  return Audio(samples, samples + count);
}

}  // namespace

Audio decode_clip(const fs::path& path) {
  return decoded(path, static_cast<std::size_t>(SR) * CLIP_SECONDS);
}

Audio decode_audio(const fs::path& path) {
  return decoded(path, 0);
}

std::span<const float> middle_clip(std::span<const float> audio) {
  constexpr std::size_t n = static_cast<std::size_t>(SR) * CLIP_SECONDS;
  if (audio.size() <= n) return audio;
  return audio.subspan(audio.size() / 2 - n / 2, n);
}

double vad_speech_ratio_with(const fs::path& vad_file, std::span<const float> audio) {
  if (audio.empty()) return 0.0;
  char error[512] = "";
  double ratio = 0;
  const int status = media::api().vad_ratio(vad_file.c_str(), thread_count(), audio.data(), audio.size(),
                                            &ratio, error, sizeof error);
  if (status == TONWART_MEDIA_UNAVAILABLE) throw ModelUnavailable(error);
  if (status != TONWART_MEDIA_OK) throw Error(error);
  return ratio;
}

double vad_speech_ratio(std::span<const float> audio) {
  const fs::path file = fetch_model_file(model_dir(), VAD_FILE);
  try {
    return vad_speech_ratio_with(file, audio);
  } catch (const ModelUnavailable&) {
    discard_model_file(file);
    throw;
  }
}

Detection detect(const fs::path& path, Model& model, const SpeechRatio& speech_ratio) {
  const Audio clip = decode_clip(path);
  if (speech_ratio(clip) < MIN_SPEECH_RATIO) return {"zxx", 0.5};
  return model.identify(clip, 2);
}

std::vector<PendingFile> pending_files(db::Connection& conn, std::int64_t after_id) {
  std::vector<PendingFile> items;
  for (const db::Row& row :
       conn.query("SELECT id, path, comment FROM files WHERE id > ? AND error IS NULL "
                  "AND lookup_done != 0 AND lk_lang IS NULL AND lang_done = 0 ORDER BY id",
                  {after_id})) {
    // A comment that carries a label already needs no detection; the row stays as it is.
    if (langnames::has_label(row["comment"].opt_text())) continue;
    items.push_back({row["id"].as_int(), row["path"].as_text()});
  }
  return items;
}

Analysis analyse(const PendingFile& file, Model& model, const SpeechRatio& speech_ratio) {
  try {
    return {false, detect(file.path, model, speech_ratio)};
  } catch (const Stopped&) {
    return {true, std::nullopt};  // the detector's download was cut short; the file stays as it was
  } catch (const ModelUnavailable&) {
    throw;  // no file could be analysed: ends the phase like a missing model, nothing marked
  } catch (const media::ModuleUnavailable&) {
    throw;  // the same without the media module
  } catch (const std::exception&) {
    log::exception(_log(), "language detection failed for " + file.path, std::current_exception());
    return {};
  }
}

void store(db::Connection& conn, std::int64_t id, const Analysis& analysis) {
  if (analysis.detection)
    conn.execute("UPDATE files SET lang_code = ?, lang_prob = ?, lang_src = ?, lang_done = 1 WHERE id = ?",
                 {analysis.detection->first, analysis.detection->second, "whisper", id});
  else
    conn.execute("UPDATE files SET lang_done = -1 WHERE id = ?", {id});
}

void run(db::Connection& conn, const ModelLoader& model_loader, const Progress& progress,
         const StopFlag* stop, const SpeechRatio& speech_ratio) {
  const std::vector<PendingFile> items = pending_files(conn);
  if (items.empty()) return;

  const DownloadStopping watched(stop);
  std::shared_ptr<Model> model;
  try {
    model = model_loader();
  } catch (const Stopped& e) {
    _log()->info("{}", e.what());
    return;
  }
  if (!model) throw ModelUnavailable("Sprachmodell nicht geladen");
  const long long total = static_cast<long long>(items.size());
  for (long long i = 0; i < total; ++i) {
    if (stop && stop->is_set()) return;
    const PendingFile& item = items[static_cast<std::size_t>(i)];
    const Analysis analysis = analyse(item, *model, speech_ratio);
    if (analysis.stopped) return;
    store(conn, item.id, analysis);
    conn.commit();
    if (progress) progress(i + 1, total);
  }
}

}  // namespace tonwart::language
