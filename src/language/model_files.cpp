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

#include "common/log.h"
#include "common/strings.h"
#include "language/language.h"
#include "language/language_internal.h"
#include "platform/files.h"
#include "platform/http_transfer.h"
#include "platform/platform.h"
#include "platform/replace.h"

namespace tonwart::language {

namespace {

std::shared_ptr<spdlog::logger> _log() {
  return log::get("language");
}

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
  long long last_reported = -1;
};

void _on_header(Transfer& t, std::string_view line) {
  constexpr std::string_view KEY = "x-linked-etag:";
  if (line.size() > KEY.size()) {
    std::string lower(line.substr(0, KEY.size()));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == KEY) t.linked_etag = std::string(line.substr(KEY.size()));
  }
}

// Takes a piece of the body; false ends the transfer.
bool _on_body(Transfer& t, std::string_view piece, long long announced) {
  const char* data = piece.data();
  const size_t len = piece.size();
  if (!t.capped) {
    if (announced >= 0) t.cap = std::min<long long>(t.cap, announced);
    t.capped = true;
  }
  if (t.received + static_cast<long long>(len) > t.cap) {
    t.too_large = true;
    return false;
  }
  t.received += static_cast<long long>(len);
  if (t.head.size() < GGML_MAGIC.size())
    t.head.append(data, std::min(len, GGML_MAGIC.size() - t.head.size()));
  EVP_DigestUpdate(t.sha, data, len);
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(t.fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t.write_failed = true;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

// The download reporter of this thread (DownloadReporting).
thread_local DownloadProgress download_reporter;
// The stop flag a download on this thread watches (run() sets it).
thread_local const StopFlag* download_stop = nullptr;

// Called about once a second even while nothing arrives; a non-zero answer ends the transfer.
bool _on_progress(Transfer* t, long long total, long long now) {
  if (download_stop && download_stop->is_set()) return true;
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

// Throws the failure of a transfer that ended with `outcome`.
[[noreturn]] void _transfer_failed(const std::string& url, const Transfer& t,
                                   const platform::HttpOutcome& outcome) {
  using End = platform::HttpOutcome::End;
  if (outcome.end == End::stopped && download_stop && download_stop->is_set())
    throw Stopped("Modell-Download angehalten: " + url);
  if (t.too_large || outcome.end == End::too_large)
    throw Error("Modell-Download zu groß: " + url + " (mehr als " + std::to_string(t.cap) + " Bytes)");
  std::string why = t.write_failed ? std::string(std::strerror(errno)) : outcome.detail;
  throw Error("Modell-Download fehlgeschlagen: " + url + " (" + why + ")");
}

// Downloads `url` into the open file `fd`; the SHA-256 the server announced, the one of the received
// bytes and the first bytes come back in `t`. Throws Error on a failed transfer, Stopped on a stop.
void _download(const std::string& url, Transfer& t, std::string& received_sha, const DownloadLimits& limits) {
  const auto transfer = platform::HttpTransfer::open();
  if (!transfer) throw Error("Modell-Download nicht möglich: libcurl");
  t.cap = limits.max_bytes;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 nicht verfügbar");
  t.sha = sha.get();
  platform::HttpCall call;
  call.url = url;
  call.max_redirects = 10;
  call.fail_on_error = true;
  call.user_agent = "Tonwart";
  call.connect_timeout = std::chrono::seconds(30);
  // A stalled transfer fails instead of hanging: less than 1 kB/s for the stall limit.
  call.low_speed_bytes = 1024;
  call.low_speed_time = limits.stall;
  // An announced size past the bound is refused before the body; _on_body keeps to it otherwise.
  call.max_bytes = limits.max_bytes;
  call.on_header = [&t](std::string_view line) { _on_header(t, line); };
  call.on_body = [&t](std::string_view piece, long long announced) { return _on_body(t, piece, announced); };
  call.on_progress = [&t](long long total, long long now) { return _on_progress(&t, total, now); };
  const platform::HttpOutcome outcome = transfer->perform(call);
  if (outcome.end != platform::HttpOutcome::End::done) _transfer_failed(url, t, outcome);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &len);
  received_sha = strings::to_hex(std::span<const std::uint8_t>(md, len));
}
}  // namespace

fs::path model_dir() {
  return platform::support_dir() / "models";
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

}  // namespace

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

namespace {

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

}  // namespace tonwart::language
