#include "language/language.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/strings.h"
#include "language/langnames.h"
#include "library/db.h"
#include "media/media.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/replace.h"

namespace tonwart::language {

namespace {

std::shared_ptr<spdlog::logger> _log() {
  return log::get("language");
}

void _init_engine() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- model files ------------------------------------------------------------------------------

std::string _default_url(std::string_view name) {
  if (name == VAD_FILE)
    return "https://huggingface.co/ggml-org/whisper-vad/resolve/main/" + std::string(name);
  return "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/" + std::string(name);
}

std::string _model_url(std::string_view name) {
  const char* base = std::getenv("TONWART_MODEL_URL");
  if (!base || !*base) return _default_url(name);
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/" + std::string(name);
}

// Every ggml model file (Whisper's and the detector's) starts with this magic, little-endian.
constexpr std::array<unsigned char, 4> GGML_MAGIC{'l', 'm', 'g', 'g'};

// The SHA-256 of an X-Linked-Etag value ("<hex>", maybe weak), or "" when it is none.
std::string _etag_sha256(std::string value) {
  value = std::string(strings::trim_ascii(value));
  if (value.rfind("W/", 0) == 0) value.erase(0, 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  if (value.size() != 64 || !std::all_of(value.begin(), value.end(), [](char c) { return std::isxdigit(c); }))
    return "";
  return value;
}

struct Transfer {
  CURL* curl = nullptr;
  int fd = -1;
  EVP_MD_CTX* sha = nullptr;
  std::string linked_etag;  // the last X-Linked-Etag of the redirect chain
  std::string head;         // the first bytes, for the magic
  std::string name;
  bool write_failed = false;
  // the size bound: DownloadLimits::max_bytes, lowered to the announced size at the first bytes
  long long cap = 0;
  bool capped = false;
  long long received = 0;
  bool too_large = false;
  // progress log
  std::chrono::steady_clock::time_point last_log = std::chrono::steady_clock::now();
  int last_tenth = -1;
  curl_off_t last_reported = -1;
};

size_t _on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  constexpr std::string_view KEY = "x-linked-etag:";
  if (line.size() > KEY.size()) {
    std::string lower(line.substr(0, KEY.size()));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == KEY) t->linked_etag = std::string(line.substr(KEY.size()));
  }
  return size * n;
}

size_t _on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->capped) {
    curl_off_t announced = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0) t->cap = std::min<long long>(t->cap, announced);
    t->capped = true;
  }
  if (t->received + static_cast<long long>(len) > t->cap) {
    t->too_large = true;
    return 0;  // makes the transfer fail
  }
  t->received += static_cast<long long>(len);
  if (t->head.size() < GGML_MAGIC.size())
    t->head.append(data, std::min(len, GGML_MAGIC.size() - t->head.size()));
  EVP_DigestUpdate(t->sha, data, len);
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(t->fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t->write_failed = true;
      return 0;  // makes the transfer fail
    }
    done += static_cast<size_t>(w);
  }
  return len;
}

// The download reporter of this thread (DownloadReporting).
thread_local DownloadProgress download_reporter;
// The stop flag a download on this thread watches (run() sets it).
thread_local const StopFlag* download_stop = nullptr;

// Called about once a second even while nothing arrives; a non-zero answer ends the transfer.
int _on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  if (download_stop && download_stop->is_set()) return 1;
  auto* t = static_cast<Transfer*>(user);
  if (download_reporter && now != t->last_reported) {
    t->last_reported = now;
    download_reporter(t->name, static_cast<long long>(now), static_cast<long long>(total));
  }
  const auto clock = std::chrono::steady_clock::now();
  const bool stale = clock - t->last_log >= std::chrono::seconds(10);
  if (total > 0) {
    int tenth = static_cast<int>(now * 10 / total);
    if (tenth > t->last_tenth || stale) {
      t->last_tenth = tenth;
      t->last_log = clock;
      _log()->info("downloading {}: {} % ({:.1f} of {:.1f} MB)", t->name, now * 100 / total, now / 1e6,
                   total / 1e6);
    }
  } else if (stale && now > 0) {
    t->last_log = clock;
    _log()->info("downloading {}: {:.1f} MB", t->name, now / 1e6);
  }
  return 0;
}

// Throws the failure of a transfer that ended with `rc`.
[[noreturn]] void _transfer_failed(const std::string& url, const Transfer& t, CURLcode rc,
                                   const char* errbuf) {
  if (rc == CURLE_ABORTED_BY_CALLBACK && download_stop && download_stop->is_set())
    throw Stopped("Modell-Download angehalten: " + url);
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    throw Error("Modell-Download zu groß: " + url + " (mehr als " + std::to_string(t.cap) + " Bytes)");
  std::string why =
      t.write_failed ? std::string(std::strerror(errno)) : (*errbuf ? errbuf : curl_easy_strerror(rc));
  throw Error("Modell-Download fehlgeschlagen: " + url + " (" + why + ")");
}

// Downloads `url` into the open file `fd`; the SHA-256 the server announced, the one of the received
// bytes and the first bytes come back in `t`. Throws Error on a failed transfer, Stopped on a stop.
void _download(const std::string& url, Transfer& t, std::string& received_sha, const DownloadLimits& limits) {
  CURL* curl = curl_easy_init();
  if (!curl) throw Error("Modell-Download nicht möglich: libcurl");
  std::unique_ptr<CURL, void (*)(CURL*)> guard(curl, curl_easy_cleanup);
  t.curl = curl;
  t.cap = limits.max_bytes;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 nicht verfügbar");
  t.sha = sha.get();
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tonwart");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer fails instead of hanging: less than 1 kB/s for the stall limit.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  // An announced size past the bound is refused before the body; _on_body keeps to it otherwise.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &_on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &_on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &_on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) _transfer_failed(url, t, rc, errbuf);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &len);
  received_sha = strings::to_hex(std::span<const std::uint8_t>(md, len));
}

// ---- the Whisper model --------------------------------------------------------------------------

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

// ---- public --------------------------------------------------------------------------------------

fs::path model_dir() {
  return platform::support_dir() / "models";
}

int thread_count() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 2;
  return std::max(1, static_cast<int>(n) - 1);
}

namespace {

// The record beside a model file.
fs::path record_of(const fs::path& file) {
  return fs::path(file.string() + std::string(RECORD_SUFFIX));
}

// The SHA-256 of a file's content, in hexadecimal; throws Error when it cannot be read.
std::string sha256_of_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("Modelldatei nicht lesbar: " + file.string());
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 nicht verfügbar");
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw Error("Modelldatei nicht lesbar: " + file.string());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &len);
  return strings::to_hex(std::span<const std::uint8_t>(md, len));
}

// Throws unless `file` still has the checksum its record holds.
void check_record(const fs::path& file) {
  std::ifstream in(record_of(file));
  std::string recorded;
  in >> recorded;
  if (_etag_sha256(recorded).empty())
    throw Error("Modelldatei ohne gültigen Prüfsummen-Eintrag: " + file.string());
  const std::string actual = sha256_of_file(file);
  if (actual != _etag_sha256(recorded))
    throw Error("Modelldatei verändert: " + file.string() + " (SHA-256 " + actual + " statt " + recorded +
                ")");
}

// Removes a model file that must not be used, and its record; the next run fetches it again.
void discard_model_file(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(record_of(file), ec);
  _log()->warn("removed the unusable model file {}; it is fetched again on the next run", file.string());
}

// Throws unless the download has the checksum the server announced and is a ggml model file.
void check_download(const std::string& url, const Transfer& t, const std::string& received) {
  const std::string announced = _etag_sha256(t.linked_etag);
  if (announced.empty())
    throw Error("Modell-Download ohne Prüfsumme: " + url + " (der Server nennt keine X-Linked-Etag)");
  if (announced != received)
    throw Error("Modell-Download beschädigt: " + url + " (SHA-256 " + received + " statt " + announced + ")");
  if (t.head.size() < GGML_MAGIC.size() ||
      std::memcmp(t.head.data(), GGML_MAGIC.data(), GGML_MAGIC.size()) != 0)
    throw Error("Modell-Download ist keine ggml-Modelldatei: " + url);
}

// A download's temporary ".<name>.part-XXXXXX" beside the model file; the left-overs of a download
// that was cut off (the process ended midway) are never taken for a model: they are cleared away.
const platform::Naming DOWNLOAD{".part-", true};

// Puts a checked download in place: on disk before it gets the model's name, so a power cut cannot
// leave a hollow model behind, and its record beside that name first, so a model never stands
// there without one. The record is owner-only from its creation.
void install_download(platform::Replacement& next, int folder, const fs::path& target,
                      const std::string& sha256) {
  next.sync();
  const fs::path record = record_of(target);
  {
    platform::Replacement entry(folder, record.filename().string(), "", target.parent_path(), record,
                                DOWNLOAD);
    entry.write(sha256 + "  " + target.filename().string() + "\n");
    entry.sync();
    entry.commit(nullptr);
  }
  try {
    next.commit(nullptr);
  } catch (...) {
    std::error_code ignored;
    fs::remove(record, ignored);
    throw;
  }
}

}  // namespace

fs::path fetch_model_file(const fs::path& dir, std::string_view name, const DownloadLimits& limits) {
  const fs::path target = dir / name;
  if (fs::is_regular_file(target)) return target;
  _init_engine();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("Modellordner nicht anlegbar: " + dir.string() + " (" + ec.message() + ")");

  platform::Fd folder = platform::open_at(AT_FDCWD, dir.string(), O_RDONLY | O_DIRECTORY);
  if (!folder.valid())
    throw Error("Modellordner nicht anlegbar: " + dir.string() + " (" + std::strerror(errno) + ")");
  platform::Replacement next(folder.get(), std::string(name), "", dir, target, DOWNLOAD);
  next.set_mode(0644);
  const std::string url = _model_url(name);
  Transfer t;
  t.name = std::string(name);
  t.fd = next.fd();  // the replacement's, which removes the temporary on any failure
  _log()->info("downloading the speech model file {} from {}", name, url);
  std::string received;
  _download(url, t, received, limits);
  check_download(url, t, received);
  install_download(next, folder.get(), target, received);
  _log()->info("downloaded {} ({:.1f} MB)", name, static_cast<double>(fs::file_size(target, ec)) / 1e6);
  return target;
}

std::shared_ptr<Model> load_model_file(const fs::path& file, int threads) {
  const TonwartMediaApi& api = media::api();
  if (!fs::is_regular_file(file)) throw Error("Sprachmodell nicht gefunden: " + file.string());
  void* handle = api.model_load(file.c_str(), threads);
  if (!handle) throw Error("Sprachmodell nicht ladbar: " + file.string());
  return std::make_shared<WhisperModel>(api, handle);
}

DownloadReporting::DownloadReporting(DownloadProgress report) : previous_(std::move(download_reporter)) {
  download_reporter = std::move(report);
}

DownloadReporting::~DownloadReporting() {
  download_reporter = std::move(previous_);
}

DownloadStopping::DownloadStopping(const StopFlag* stop) : previous_(download_stop) {
  download_stop = stop;
}

DownloadStopping::~DownloadStopping() {
  download_stop = previous_;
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
