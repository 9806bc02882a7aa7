#include "language/language.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <whisper.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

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
#include "platform/platform.h"

namespace tonwart::language {

namespace {

std::shared_ptr<spdlog::logger> _log() {
  return log::get("language");
}

// ---- the engine's log ---------------------------------------------------------------------------

// whisper.cpp and ggml write their log in pieces (a level, then continuations); the pieces of one
// line are gathered per thread and the line goes to our log. Their chatter (INFO: tensor sizes, timings)
// goes to DEBUG, which the log file leaves out.
void _engine_log(ggml_log_level level, const char* text, void*) {
  thread_local std::string line;
  thread_local ggml_log_level line_level = GGML_LOG_LEVEL_INFO;
  if (level != GGML_LOG_LEVEL_CONT) line_level = level;
  line += text ? text : "";
  if (line.empty() || line.back() != '\n') return;
  line.pop_back();
  auto logger = log::get("whisper");
  switch (line_level) {
    case GGML_LOG_LEVEL_ERROR: logger->error("{}", line); break;
    case GGML_LOG_LEVEL_WARN: logger->warn("{}", line); break;
    default: logger->debug("{}", line);
  }
  line.clear();
}

void _init_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(&_engine_log, nullptr);
    av_log_set_level(AV_LOG_ERROR);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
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

class WhisperModel : public Model {
 public:
  WhisperModel(whisper_context* ctx, int threads) : ctx_(ctx), threads_(threads) {}
  ~WhisperModel() override { whisper_free(ctx_); }
  WhisperModel(const WhisperModel&) = delete;
  WhisperModel& operator=(const WhisperModel&) = delete;

  // The log-mel of the clip is computed once; each detection window is a 30-second stretch of it.
  // The first window starts at the clip's start; a second one, when asked for and when the clip is
  // at least 45 s long (so it adds at least 15 s of audio the first did not hear), ends at the clip's
  // end: for the usual one-minute clip the two windows are its two halves.
  //
  // The windows are combined by averaging their probability distributions over all languages, each
  // window weighing the same; the answer is the language with the highest mean and that mean as its
  // probability. A language heard strongly in one half only thus comes out at about half its
  // strength, and two windows that disagree give a low probability, which is what the proposal's
  // rating should see.
  Detection identify(std::span<const float> clip, int windows) override {
    constexpr std::size_t WINDOW = 30 * SR;
    if (clip.empty()) throw Error("Sprache nicht erkennbar: keine Audiodaten");
    if (whisper_pcm_to_mel(ctx_, clip.data(), static_cast<int>(clip.size()), threads_) != 0)
      throw Error("Sprache nicht erkennbar: Log-Mel-Spektrum fehlgeschlagen");
    std::vector<int> offsets_ms{0};
    if (windows >= 2 && clip.size() >= WINDOW + WINDOW / 2) {
      const std::size_t last = clip.size() - WINDOW;
      for (int w = 1; w < windows; ++w)
        offsets_ms.push_back(static_cast<int>(last * w / (windows - 1) * 1000 / SR));
    }
    const int n_lang = whisper_lang_max_id() + 1;
    std::vector<double> mean(static_cast<std::size_t>(n_lang), 0.0);
    std::vector<float> probs(static_cast<std::size_t>(n_lang));
    for (int offset : offsets_ms) {
      std::fill(probs.begin(), probs.end(), 0.0f);
      if (whisper_lang_auto_detect(ctx_, offset, threads_, probs.data()) < 0)
        throw Error("Sprache nicht erkennbar: Spracherkennung fehlgeschlagen");
      for (int i = 0; i < n_lang; ++i) mean[i] += probs[i] / static_cast<double>(offsets_ms.size());
    }
    const int best = static_cast<int>(std::max_element(mean.begin(), mean.end()) - mean.begin());
    const char* code = whisper_lang_str(best);
    if (!code) throw Error("Sprache nicht erkennbar: unbekannte Sprachnummer");
    return {code, std::clamp(mean[best], 0.0, 1.0)};
  }

 private:
  whisper_context* ctx_;
  int threads_;
};

// ---- decoding ---------------------------------------------------------------------------------

struct Decoder {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  // what the resampler was set up for
  AVChannelLayout in_layout{};
  int in_format = -1;
  int in_rate = 0;

  ~Decoder() {
    av_channel_layout_uninit(&in_layout);
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&swr);
    avcodec_free_context(&codec);
    avformat_close_input(&fmt);
  }
};

std::string _av_error(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = "";
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// Appends what the resampler has for `in` (nullptr: what it still holds) to `out`.
int _resample(SwrContext* swr, const AVFrame* in, Audio& out) {
  const int in_count = in ? in->nb_samples : 0;
  const int room = swr_get_out_samples(swr, in_count);
  if (room < 0) return room;
  const std::size_t old = out.size();
  out.resize(old + static_cast<std::size_t>(room));
  auto* dst = reinterpret_cast<uint8_t*>(out.data() + old);
  const int n =
      swr_convert(swr, &dst, room, in ? const_cast<const uint8_t**>(in->extended_data) : nullptr, in_count);
  out.resize(old + static_cast<std::size_t>(std::max(n, 0)));
  return n;
}

// Sets the resampler up for the frame's format, flushing the previous one into `out` when the
// stream changes its format midway.
int _prepare_resampler(Decoder& d, const AVFrame* f, Audio& out) {
  // A stream that names no channel positions gets the usual layout for its number of channels.
  AVChannelLayout layout{};
  int ret = 0;
  if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels == 0)
    av_channel_layout_default(&layout, std::max(f->ch_layout.nb_channels, 1));
  else if ((ret = av_channel_layout_copy(&layout, &f->ch_layout)) < 0)
    return ret;
  if (d.swr && d.in_format == f->format && d.in_rate == f->sample_rate &&
      av_channel_layout_compare(&d.in_layout, &layout) == 0) {
    av_channel_layout_uninit(&layout);
    return 0;
  }
  if (d.swr) {
    while ((ret = _resample(d.swr, nullptr, out)) > 0) {
    }
    swr_free(&d.swr);
  }
  AVChannelLayout mono{};
  av_channel_layout_default(&mono, 1);
  ret = swr_alloc_set_opts2(&d.swr, &mono, AV_SAMPLE_FMT_FLT, SR, &layout,
                            static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
  if (ret >= 0) ret = swr_init(d.swr);
  av_channel_layout_uninit(&d.in_layout);
  d.in_layout = layout;
  d.in_format = f->format;
  d.in_rate = f->sample_rate;
  return ret;
}

// ---- voice activity ------------------------------------------------------------------------------

struct VadDeleter {
  void operator()(whisper_vad_context* c) const { whisper_vad_free(c); }
  void operator()(whisper_vad_segments* s) const { whisper_vad_free_segments(s); }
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

// Left-overs of a download that was cut off (the process ended midway) are never taken for a
// model: they are cleared away.
void remove_partial_downloads(const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) fs::remove(entry.path(), ec);
}

// The record beside a model file.
fs::path record_of(const fs::path& file) {
  return fs::path(file.string() + std::string(RECORD_SUFFIX));
}

// Writes the record of `name` (its SHA-256) under a temporary name in `dir`, owner-only from its
// creation and on disk, and returns that name; the caller renames it into place.
fs::path write_record(const fs::path& dir, const std::string& temp_prefix, std::string_view name,
                      const std::string& sha256) {
  const auto random = platform::random_bytes(6);
  const fs::path temp =
      dir / (temp_prefix + strings::to_hex(std::span<const std::uint8_t>(random.data(), random.size())) +
             std::string(RECORD_SUFFIX));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    throw Error("Prüfsummen-Eintrag nicht anlegbar: " + temp.string() + " (" + std::strerror(errno) + ")");
  const std::string line = sha256 + "  " + std::string(name) + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const bool synced = written && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !synced || !closed) {
    const std::string why = std::strerror(errno);
    std::error_code ec;
    fs::remove(temp, ec);
    throw Error("Prüfsummen-Eintrag nicht geschrieben: " + temp.string() + " (" + why + ")");
  }
  return temp;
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

// Puts a checked download in place: on disk before it gets the model's name, so a power cut cannot
// leave a hollow model behind, and its record beside that name first, so a model never stands
// there without one. `temp_prefix` is the download's temporary name without its random part.
void install_download(Transfer& t, const fs::path& temp, const fs::path& target,
                      const std::string& temp_prefix, const std::string& sha256) {
  const bool synced = ::fsync(t.fd) == 0;
  const bool closed = ::close(t.fd) == 0;
  t.fd = -1;
  if (!synced || !closed)
    throw Error("Modelldatei nicht geschrieben: " + temp.string() + " (" + std::strerror(errno) + ")");
  const fs::path dir = target.parent_path();
  const fs::path record_temp = write_record(dir, temp_prefix, target.filename().string(), sha256);
  std::error_code ec, ignored;
  fs::rename(record_temp, record_of(target), ec);
  if (ec) {
    fs::remove(record_temp, ignored);
    throw Error("Prüfsummen-Eintrag nicht umbenennbar: " + record_of(target).string() + " (" + ec.message() +
                ")");
  }
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(record_of(target), ignored);
    throw Error("Modelldatei nicht umbenennbar: " + target.string() + " (" + ec.message() + ")");
  }
  // Make the renames themselves durable.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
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

  const std::string prefix = "." + std::string(name) + ".part-";
  remove_partial_downloads(dir, prefix);

  const auto random = platform::random_bytes(6);
  const fs::path temp =
      dir / (prefix + strings::to_hex(std::span<const std::uint8_t>(random.data(), random.size())));
  const std::string url = _model_url(name);
  Transfer t;
  t.name = std::string(name);
  t.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (t.fd < 0)
    throw Error("Modelldatei nicht anlegbar: " + temp.string() + " (" + std::strerror(errno) + ")");

  auto discard = [&] {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    fs::remove(temp, ec);
  };
  try {
    _log()->info("downloading the speech model file {} from {}", name, url);
    std::string received;
    _download(url, t, received, limits);
    check_download(url, t, received);
    install_download(t, temp, target, prefix, received);
  } catch (...) {
    discard();
    throw;
  }
  _log()->info("downloaded {} ({:.1f} MB)", name, static_cast<double>(fs::file_size(target, ec)) / 1e6);
  return target;
}

std::shared_ptr<Model> load_model_file(const fs::path& file, int threads) {
  _init_engine();
  if (!fs::is_regular_file(file)) throw Error("Sprachmodell nicht gefunden: " + file.string());
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  whisper_context* ctx = whisper_init_from_file_with_params(file.c_str(), params);
  if (!ctx) throw Error("Sprachmodell nicht ladbar: " + file.string());
  return std::make_shared<WhisperModel>(ctx, threads);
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

std::unique_ptr<whisper_vad_context, VadDeleter> open_detector(const fs::path& file) {
  _init_engine();
  whisper_vad_context_params cparams = whisper_vad_default_context_params();
  cparams.n_threads = thread_count();
  cparams.use_gpu = false;
  std::unique_ptr<whisper_vad_context, VadDeleter> vad(
      whisper_vad_init_from_file_with_params(file.c_str(), cparams));
  if (!vad) throw ModelUnavailable("Sprachdetektor nicht ladbar: " + file.string());
  return vad;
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

[[noreturn]] void unreadable(const fs::path& path, const std::string& why) {
  throw Error("Audio nicht lesbar: " + path.string() + " (" + why + ")");
}

// Opens the file's best audio stream with its decoder; returns the stream's index.
int open_audio(Decoder& d, const fs::path& path) {
  _init_engine();
  int ret = avformat_open_input(&d.fmt, path.c_str(), nullptr, nullptr);
  if (ret < 0) unreadable(path, _av_error(ret));
  if ((ret = avformat_find_stream_info(d.fmt, nullptr)) < 0) unreadable(path, _av_error(ret));
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(d.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || !codec) unreadable(path, "keine Tonspur");
  d.codec = avcodec_alloc_context3(codec);
  if (!d.codec) unreadable(path, "kein Speicher");
  if ((ret = avcodec_parameters_to_context(d.codec, d.fmt->streams[stream]->codecpar)) < 0)
    unreadable(path, _av_error(ret));
  d.codec->pkt_timebase = d.fmt->streams[stream]->time_base;
  if ((ret = avcodec_open2(d.codec, codec, nullptr)) < 0) unreadable(path, _av_error(ret));
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (!d.packet || !d.frame) unreadable(path, "kein Speicher");
  return stream;
}

// The stream's length in seconds as its container states it; 0 when it states none (a length
// guessed from the bit rate is no statement).
double stated_seconds(const AVFormatContext* fmt, const AVStream* st) {
  if (fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return 0.0;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
    return static_cast<double>(st->duration) * av_q2d(st->time_base);
  if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
    return static_cast<double>(fmt->duration) / AV_TIME_BASE;
  return 0.0;
}

// Decoding starts this long before the clip, so that a decoder that needs a few frames to settle
// after a seek has settled when the clip begins.
constexpr double SEEK_LEAD_SECONDS = 2.0;

// Decoded samples and where the first of them lies in a whole decode of the stream.
struct Stretch {
  long long first = 0;
  Audio samples;
  long long end() const { return first + static_cast<long long>(samples.size()); }
};

// Decodes from a seek to `seconds` into the stream up to sample `until` of the whole decode, or to
// the stream's end (decoder and resampler flushed) when there is no `until`. Nothing when the seek
// fails or the frames carry no time to place them by.
std::optional<Stretch> decode_from(Decoder& d, int stream, double seconds, std::optional<long long> until) {
  const AVStream* st = d.fmt->streams[stream];
  const double tb = av_q2d(st->time_base);
  const double origin = st->start_time != AV_NOPTS_VALUE ? static_cast<double>(st->start_time) * tb : 0.0;
  if (av_seek_frame(d.fmt, stream, std::llround((origin + seconds) / tb), AVSEEK_FLAG_BACKWARD) < 0)
    return std::nullopt;
  avcodec_flush_buffers(d.codec);
  swr_free(&d.swr);  // a new resampler starts with the first frame after the seek
  Stretch s;
  bool placed = false;
  auto enough = [&] { return placed && until && s.end() >= *until; };
  auto drain = [&]() -> bool {
    int ret = 0;
    while (!enough() && (ret = avcodec_receive_frame(d.codec, d.frame)) >= 0) {
      if (!placed) {
        const std::int64_t ts = d.frame->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) return false;
        s.first = std::llround((static_cast<double>(ts) * tb - origin) * SR);
        placed = true;
      }
      if (_prepare_resampler(d, d.frame, s.samples) < 0 || _resample(d.swr, d.frame, s.samples) < 0)
        return false;
      av_frame_unref(d.frame);
    }
    return ret >= 0 || ret == AVERROR(EAGAIN) || ret == AVERROR_EOF || ret == AVERROR_INVALIDDATA;
  };
  int ret = 0;
  while (!enough() && (ret = av_read_frame(d.fmt, d.packet)) >= 0) {
    bool ok = true;
    if (d.packet->stream_index == stream) {
      const int sent = avcodec_send_packet(d.codec, d.packet);
      ok = (sent >= 0 || sent == AVERROR_INVALIDDATA) && drain();
    }
    av_packet_unref(d.packet);
    if (!ok) return std::nullopt;
  }
  if (!enough()) {
    if (ret != AVERROR_EOF) return std::nullopt;
    avcodec_send_packet(d.codec, nullptr);
    if (!drain() || !placed) return std::nullopt;
    while ((ret = _resample(d.swr, nullptr, s.samples)) > 0) {
    }
  }
  return s;
}

// The clip from two seeks: one near the end finds the length of the whole decode exactly (a
// container's stated length may count samples the decoder drops), the other decodes the clip.
std::optional<Audio> seek_clip(Decoder& d, int stream, double seconds) {
  constexpr std::size_t n = static_cast<std::size_t>(SR) * CLIP_SECONDS;
  const auto tail = decode_from(d, stream, seconds - 4 * SEEK_LEAD_SECONDS, std::nullopt);
  if (!tail || tail->end() <= static_cast<long long>(n)) return std::nullopt;
  const auto total = static_cast<std::size_t>(tail->end());
  const auto start = static_cast<long long>(total / 2 - n / 2);  // where middle_clip begins
  const double lead = static_cast<double>(start) / SR - SEEK_LEAD_SECONDS;
  if (lead <= 0) return std::nullopt;
  const auto clip = decode_from(d, stream, lead, start + static_cast<long long>(n));
  if (!clip || clip->first > start || clip->end() < start + static_cast<long long>(n)) return std::nullopt;
  const auto from = clip->samples.begin() + static_cast<std::ptrdiff_t>(start - clip->first);
  return Audio(from, from + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

Audio decode_clip(const fs::path& path) {
  constexpr std::size_t n = static_cast<std::size_t>(SR) * CLIP_SECONDS;
  {
    Decoder d;
    const int stream = open_audio(d, path);
    const double seconds = stated_seconds(d.fmt, d.fmt->streams[stream]);
    if (seconds * SR > static_cast<double>(n) + 8 * SEEK_LEAD_SECONDS * SR)
      if (auto clip = seek_clip(d, stream, seconds)) return std::move(*clip);
  }
  const Audio audio = decode_audio(path);
  const std::span<const float> clip = middle_clip(audio);
  return {clip.begin(), clip.end()};
}

Audio decode_audio(const fs::path& path) {
  auto fail = [&](const std::string& why) -> void { unreadable(path, why); };
  Decoder d;
  const int stream = open_audio(d, path);
  int ret = 0;

  Audio out;
  long frames = 0;
  auto drain = [&]() -> int {
    while ((ret = avcodec_receive_frame(d.codec, d.frame)) >= 0) {
      ++frames;
      if ((ret = _prepare_resampler(d, d.frame, out)) < 0) return ret;
      if ((ret = _resample(d.swr, d.frame, out)) < 0) return ret;
      av_frame_unref(d.frame);
    }
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : ret;
  };
  while ((ret = av_read_frame(d.fmt, d.packet)) >= 0) {
    if (d.packet->stream_index == stream) {
      // A damaged packet costs its own samples only; the rest of the file still counts.
      int sent = avcodec_send_packet(d.codec, d.packet);
      if (sent < 0 && sent != AVERROR_INVALIDDATA) fail(_av_error(sent));
      int drained = drain();
      if (drained < 0 && drained != AVERROR_INVALIDDATA) fail(_av_error(drained));
    }
    av_packet_unref(d.packet);
  }
  if (ret != AVERROR_EOF) fail(_av_error(ret));
  // The decoder and the resampler both hold samples back; flush them.
  avcodec_send_packet(d.codec, nullptr);
  if ((ret = drain()) < 0) fail(_av_error(ret));
  if (frames == 0 || !d.swr) fail("keine Audiodaten");
  while ((ret = _resample(d.swr, nullptr, out)) > 0) {
  }
  if (ret < 0) fail(_av_error(ret));
  return out;
}

std::span<const float> middle_clip(std::span<const float> audio) {
  constexpr std::size_t n = static_cast<std::size_t>(SR) * CLIP_SECONDS;
  if (audio.size() <= n) return audio;
  return audio.subspan(audio.size() / 2 - n / 2, n);
}

double vad_speech_ratio_with(const fs::path& vad_file, std::span<const float> audio) {
  _init_engine();
  if (audio.empty()) return 0.0;
  const auto vad = open_detector(vad_file);
  whisper_vad_params params = whisper_vad_default_params();
  params.min_silence_duration_ms = 500;
  std::unique_ptr<whisper_vad_segments, VadDeleter> segments(
      whisper_vad_segments_from_samples(vad.get(), params, audio.data(), static_cast<int>(audio.size())));
  if (!segments) throw Error("Sprachdetektor fehlgeschlagen");
  // Segment times are in centiseconds; the padding around a segment may reach past either end.
  const double length = static_cast<double>(audio.size());
  double speech = 0.0;
  for (int i = 0, n = whisper_vad_segments_n_segments(segments.get()); i < n; ++i) {
    const double t0 =
        std::clamp(whisper_vad_segments_get_segment_t0(segments.get(), i) * SR / 100.0, 0.0, length);
    const double t1 =
        std::clamp(whisper_vad_segments_get_segment_t1(segments.get(), i) * SR / 100.0, 0.0, length);
    if (t1 > t0) speech += t1 - t0;
  }
  return speech / length;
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
