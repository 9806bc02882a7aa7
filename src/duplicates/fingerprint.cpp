#include "duplicates/fingerprint.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "common/strings.h"
#include "duplicates/fingerprint_internal.h"
#include "media/media.h"
#include "platform/platform.h"

namespace tonwart::fingerprint {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FAILED = "fpcalc fehlgeschlagen";
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// Differing bits between x[0..n) and y[0..n). Two items at a time through one 64-bit count, which
// halves the work; memcpy keeps the unaligned loads well-defined and compiles to plain moves.
std::uint64_t bit_errors(const std::uint32_t* x, const std::uint32_t* y, std::size_t n) {
  std::uint64_t errors = 0;
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    std::uint64_t u;
    std::uint64_t v;
    std::memcpy(&u, x + i, sizeof u);
    std::memcpy(&v, y + i, sizeof v);
    errors += static_cast<unsigned>(std::popcount(u ^ v));
  }
  if (i < n) errors += static_cast<unsigned>(std::popcount(x[i] ^ y[i]));
  return errors;
}

std::uint64_t low_bits_of(const nlohmann::json& item) {
  if (item.is_number_unsigned()) return item.get<std::uint64_t>();
  if (item.is_number_integer()) return static_cast<std::uint64_t>(item.get<std::int64_t>());
  throw Error("fpcalc: Fingerabdruck enthält keine ganze Zahl");
}

}  // namespace

std::string fpcalc_path() {
  try {
    fs::path bundled = platform::resource_base().path / "bin" / "fpcalc";
    if (is_executable_file(bundled)) return bundled.string();
  } catch (const std::exception&) {
    // No resource base here: the search path still serves.
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // An empty entry would mean the working folder; a tool is never taken from there.
      if (!dir.empty()) {
        fs::path candidate = fs::path(dir) / "fpcalc";
        if (is_executable_file(candidate)) return candidate.string();
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return "/opt/homebrew/bin/fpcalc";
}

Result compute(const fs::path& path, int length) {
  std::string file = path.string();
  // A relative path starting with "-" would be read as an option; "./" keeps it a file name.
  if (!file.empty() && file.front() == '-') file = "./" + file;
  const std::string tool = fpcalc_path();
  platform::ProcessResult r =
      platform::run_process({tool, "-raw", "-json", "-length", std::to_string(length), file},
                            std::chrono::duration_cast<std::chrono::milliseconds>(TOOL_TIMEOUT));
  if (!r.started) throw Error("fpcalc lässt sich nicht starten: " + tool, "tool_missing");
  if (r.timed_out)
    throw Error("fpcalc nach " + std::to_string(TOOL_TIMEOUT.count()) + " s abgebrochen: " + file, "timeout");
  if (r.exit_status != 0 && strings::trim_ascii(r.out).empty()) {
    std::string message(strings::trim_ascii(r.err));
    // The tool's own words are all it says of why.
    const std::string cause = tool_failure_cause(message);
    throw Error(message.empty() ? std::string(FAILED) : message, cause);
  }

  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(r.out);
  } catch (const nlohmann::json::exception&) {
    throw Error("fpcalc: Antwort ist kein JSON", "failed");
  }
  if (!answer.is_object()) throw Error("fpcalc: Antwort ist kein JSON-Objekt", "failed");
  auto fp = answer.find("fingerprint");
  auto duration = answer.find("duration");
  if (fp == answer.end() || !fp->is_array()) throw Error("fpcalc: Antwort ohne \"fingerprint\"", "failed");
  if (duration == answer.end() || !duration->is_number())
    throw Error("fpcalc: Antwort ohne \"duration\"", "failed");

  Result result;
  result.duration = duration->get<double>();
  result.raw.reserve(fp->size());
  for (const auto& item : *fp) result.raw.push_back(static_cast<std::uint32_t>(low_bits_of(item)));
  result.compressed = compress(result.raw);
  return result;
}

std::vector<std::uint8_t> _pack(std::span<const std::uint8_t> values, int bits) {
  if (bits < 1 || bits > 8) throw std::invalid_argument("_pack: width must be 1 to 8 bits");
  const std::uint32_t mask = (1u << bits) - 1;
  std::vector<std::uint8_t> out;
  out.reserve((values.size() * static_cast<std::size_t>(bits) + 7) / 8);
  std::uint32_t acc = 0;  // pending bits, lowest first
  int filled = 0;
  for (std::uint8_t v : values) {
    acc |= (v & mask) << filled;
    filled += bits;
    while (filled >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc & 0xFF));
      acc >>= 8;
      filled -= 8;
    }
  }
  if (filled > 0) out.push_back(static_cast<std::uint8_t>(acc & 0xFF));
  return out;
}

std::string compress(std::span<const std::uint32_t> raw, int algorithm) {
  std::vector<std::uint8_t> normal;
  std::vector<std::uint8_t> exceptional;
  normal.reserve(raw.size() * 12);
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::uint32_t v = i == 0 ? raw[0] : raw[i] ^ previous;
    previous = raw[i];
    int last = 0;  // bit position (from 1) of the previous set bit
    while (v != 0) {
      int position = std::countr_zero(v) + 1;
      int gap = position - last;
      normal.push_back(static_cast<std::uint8_t>(std::min(gap, 7)));
      if (gap >= 7) exceptional.push_back(static_cast<std::uint8_t>(gap - 7));
      last = position;
      v &= v - 1;  // clear the lowest set bit
    }
    normal.push_back(0);
  }

  const auto count = static_cast<std::uint32_t>(raw.size());
  std::vector<std::uint8_t> bytes{
      static_cast<std::uint8_t>(algorithm & 0xFF), static_cast<std::uint8_t>((count >> 16) & 0xFF),
      static_cast<std::uint8_t>((count >> 8) & 0xFF), static_cast<std::uint8_t>(count & 0xFF)};
  std::vector<std::uint8_t> packed = _pack(normal, 3);
  bytes.insert(bytes.end(), packed.begin(), packed.end());
  packed = _pack(exceptional, 5);
  bytes.insert(bytes.end(), packed.begin(), packed.end());
  return strings::base64url(bytes);
}

double similarity(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  a = a.first(std::min(a.size(), MAX_ITEMS));
  b = b.first(std::min(b.size(), MAX_ITEMS));
  if (a.size() < 10 || b.size() < 10) return 0.0;
  const std::size_t min_overlap = std::min(a.size(), b.size()) / 2;
  double best = 0.0;
  for (int o = -MAX_OFFSET; o <= MAX_OFFSET; ++o) {
    std::span<const std::uint32_t> x = o >= 0 ? a.subspan(std::min<std::size_t>(o, a.size())) : a;
    std::span<const std::uint32_t> y = o < 0 ? b.subspan(std::min<std::size_t>(-o, b.size())) : b;
    const std::size_t n = std::min(x.size(), y.size());
    if (n < min_overlap) continue;
    const std::uint64_t errors = bit_errors(x.data(), y.data(), n);
    best = std::max(best, 1.0 - static_cast<double>(errors) / (32.0 * static_cast<double>(n)));
  }
  return best;
}

db::Blob to_blob(std::span<const std::uint32_t> raw) {
  db::Blob blob(raw.size() * 4);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::uint32_t v = raw[i];
    blob[4 * i] = static_cast<std::uint8_t>(v);
    blob[4 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    blob[4 * i + 2] = static_cast<std::uint8_t>(v >> 16);
    blob[4 * i + 3] = static_cast<std::uint8_t>(v >> 24);
  }
  return blob;
}

void check_blob_size(std::size_t bytes) {
  if (bytes % 4 != 0)
    throw Error("Fingerabdruck-Blob mit " + std::to_string(bytes) + " Bytes ist kein Vielfaches von 4");
}

Raw from_blob(std::span<const std::uint8_t> blob) {
  check_blob_size(blob.size());
  Raw raw(blob.size() / 4);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::uint8_t* p = blob.data() + 4 * i;
    raw[i] = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
             std::uint32_t{p[3]} << 24;
  }
  return raw;
}

Raw from_blob(const db::Blob& blob) {
  return from_blob(std::span<const std::uint8_t>(blob));
}

Raw from_blob(const db::Value& blob) {
  if (blob.is_null()) return {};
  return from_blob(std::span<const std::uint8_t>(blob.as_blob()));
}

std::string tool_failure_cause(std::string_view message) {
  // fpcalc's own words: "Empty fingerprint" after decoding too little audio, "Could not find any
  // audio stream", "Could not open the input file" and "Error decoding audio frame".
  const auto has = [message](std::string_view part) { return message.find(part) != std::string_view::npos; };
  if (has("Empty fingerprint")) return "too_short";
  if (has("audio stream")) return "no_audio";
  if (has("Could not open") || has("Error decoding") || has("Invalid data")) return "undecodable";
  return "failed";
}

namespace {

// Keeps why the file at `id` got no fingerprint (its cause, "failed" when none was given); a later
// success removes it again.
void record_failure(db::Connection& conn, std::int64_t id, std::string_view message, std::string_view cause) {
  conn.execute(
      "INSERT INTO fp_failures (file_id, reason, message, ts) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(file_id) DO UPDATE SET reason = excluded.reason, message = excluded.message, ts = "
      "excluded.ts",
      {id, cause.empty() ? std::string("failed") : std::string(cause),
       std::string(strings::utf8_prefix_chars(message, 300)), clock::now_seconds()});
}

}  // namespace

namespace {

// What the spectrum told of a file, as stored: its bandwidth and cliff, or −1 and null when the
// measure failed.
struct Sound {
  db::Value bandwidth, cliff;
};

// The media module's table for the measure, or null (logged) when the module cannot be had: the
// files are then left unmeasured for a later run.
const TonwartMediaApi* spectrum_engine() {
  try {
    return &media::api();
  } catch (const std::exception& e) {
    log::get("fingerprint")->warn("Bandwidths not measured: {}", e.what());
    return nullptr;
  }
}

Sound measure(const TonwartMediaApi& engine, const std::string& path) {
  double hz = 0;
  int cliff = 0;
  char error[512] = "";
  if (engine.bandwidth(path.c_str(), &hz, &cliff, error, sizeof error) == TONWART_MEDIA_OK)
    return {hz, std::int64_t{cliff != 0 ? 1 : 0}};
  log::get("fingerprint")->info("Bandwidth of {} not measured: {}", path, error);
  return {-1.0, db::Value()};
}

// What one file's turn gave: its fingerprint or the message of the failure that stands for it
// (when it was to be fingerprinted), and its sound (when the engine was there).
struct Outcome {
  bool fingerprinted = true;
  std::optional<Result> result;
  std::string failure;
  std::string cause;  // of the failure, as its thrower set it
  std::optional<Sound> sound;
};

// A row of the phase's list: id, path, and whether the file is still to be fingerprinted.
Outcome compute_outcome(const db::Row& row, const TonwartMediaApi* engine) {
  Outcome o;
  const std::string path = row[1].as_text();
  o.fingerprinted = row[2].as_int() != 0;
  if (o.fingerprinted) {
    try {
      o.result = compute(fs::path(path));
    } catch (const std::exception& e) {
      o.failure = e.what();
      o.cause = cause_of(std::current_exception());
    }
  }
  if (engine) o.sound = measure(*engine, path);
  return o;
}

// The tool runs of a list of files on k threads of their own. A thread that is free takes the next
// file in list order at once, as `xargs -P k` would, so a long file holds up no other run; it keeps
// at most AHEAD_PER_THREAD x k outcomes waiting to be taken.
class ToolRuns {
 public:
  static constexpr std::size_t AHEAD_PER_THREAD = 4;

  // No run starts once `stop` is set.
  ToolRuns(const std::vector<db::Row>& rows, std::size_t k, const StopFlag* stop,
           const TonwartMediaApi* engine)
      : rows_(rows), ahead_(AHEAD_PER_THREAD * k), stop_(stop), engine_(engine) {
    for (std::size_t t = 0; t < k; ++t) threads_.emplace_back([this] { work(); });
  }
  // Takes no more files, and waits for the runs under way.
  ~ToolRuns() {
    {
      std::lock_guard guard(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }
  ToolRuns(const ToolRuns&) = delete;
  ToolRuns& operator=(const ToolRuns&) = delete;

  // The outcome of file `i`, once its run has ended; files are taken in list order.
  Outcome take(std::size_t i) {
    std::unique_lock guard(mu_);
    changed_.wait(guard, [&] { return done_.contains(i); });
    Outcome o = std::move(done_[i]);
    done_.erase(i);
    taken_ = i + 1;
    changed_.notify_all();
    return o;
  }

 private:
  void work() {
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock guard(mu_);
        changed_.wait(guard, [&] { return closing_ || next_ >= rows_.size() || next_ < taken_ + ahead_; });
        if (closing_ || next_ >= rows_.size() || (stop_ != nullptr && stop_->is_set())) return;
        i = next_++;
      }
      Outcome o;
      try {
        o = compute_outcome(rows_[i], engine_);
      } catch (...) {
        o = Outcome{};
        o.fingerprinted = rows_[i][2].as_int() != 0;
        o.failure = "unbekannter Fehler";
      }
      {
        std::lock_guard guard(mu_);
        done_.emplace(i, std::move(o));
      }
      changed_.notify_all();
    }
  }

  const std::vector<db::Row>& rows_;
  const std::size_t ahead_;
  const StopFlag* stop_;
  const TonwartMediaApi* engine_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t next_ = 0;   // the next file to run
  std::size_t taken_ = 0;  // files before this one have been taken
  bool closing_ = false;
  std::map<std::size_t, Outcome> done_;
  std::vector<std::thread> threads_;
};

// Updates the row `id`: the columns of `set` with `params`, and its sound when there is one.
void update(db::Connection& conn, std::int64_t id, std::string set, db::Params params,
            const std::optional<Sound>& sound) {
  if (sound) {
    set += std::string(set.empty() ? "" : ", ") + "bandwidth = ?, cliff = ?";
    params.push_back(sound->bandwidth);
    params.push_back(sound->cliff);
  }
  if (set.empty()) return;
  params.emplace_back(id);
  conn.execute("UPDATE files SET " + set + " WHERE id = ?", params);
}

// Stores one file's outcome in one update: its fingerprint, or the −1 mark and the reason, and its
// sound. A failure of the update counts as the fingerprint's failure; a file only measured has
// none.
void store(db::Connection& conn, std::int64_t id, const std::string& path, Outcome o) {
  if (!o.fingerprinted) return update(conn, id, "", {}, o.sound);
  if (o.result) {
    try {
      update(conn, id, "fp_raw = ?, fp_str = ?, fp_done = 1",
             {to_blob(o.result->raw), std::move(o.result->compressed)}, o.sound);
      conn.execute("DELETE FROM fp_failures WHERE file_id = ?", {id});
      return;
    } catch (const std::exception& e) {
      o.failure = e.what();
      o.cause = cause_of(std::current_exception());
    }
  }
  // A file that cannot be fingerprinted is only marked; it is not tried again until it changes.
  log::get("fingerprint")->warn("Fingerprint of {} failed: {}", path, o.failure);
  update(conn, id, "fp_done = -1", {}, o.sound);
  record_failure(conn, id, o.failure, o.cause);
}

}  // namespace

void run(db::Connection& conn, const Progress& progress, const StopFlag* stop, unsigned threads) {
  // The whole list first: rows updated below must not shift what a running select returns.
  // Files fingerprinted before bandwidths were measured get measured alone.
  const TonwartMediaApi* engine = spectrum_engine();
  const std::vector<db::Row> rows = conn.query(
      engine ? "SELECT id, path, fp_done = 0 FROM files WHERE error IS NULL AND (fp_done = 0 OR bandwidth IS "
               "NULL) ORDER BY id"
             : "SELECT id, path, 1 FROM files WHERE error IS NULL AND fp_done = 0 ORDER BY id");
  const std::size_t k = threads != 0 ? threads : std::max(1U, std::thread::hardware_concurrency());
  // The tool runs go on ahead on k threads; their outcomes are stored here, one file after the
  // other in list order, so rows, commits and reports are those of the plain loop. A stop leaves
  // the outcomes not yet stored (their files stay 0 for the next run); leaving waits for the runs
  // under way to end.
  ToolRuns runs(rows, k, stop, engine);
  const auto total = static_cast<long long>(rows.size());
  for (long long i = 0; i < total; ++i) {
    if (stop != nullptr && stop->is_set()) break;
    const auto at = static_cast<std::size_t>(i);
    const db::Row& row = rows[at];
    store(conn, row[0].as_int(), row[1].as_text(), runs.take(at));
    // Committing after the first file makes the phase's first result visible at once.
    if (i % COMMIT_EVERY == 0) conn.commit();
    if (progress) progress(i + 1, total);
  }
  conn.commit();
}

}  // namespace tonwart::fingerprint
