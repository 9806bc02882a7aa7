// Acoustic fingerprints: runs the fpcalc tool on a file, keeps its raw fingerprint (a sequence of
// 32-bit items), derives the compressed text form the lookup service accepts, and compares two raw
// fingerprints. The fingerprint phase fills the columns fp_raw, fp_str and fp_done of `files`, and
// beside them bandwidth and cliff from the media module's measure of the file's spectrum.
//
// Thread-safety: compress, _pack, similarity, to_blob and from_blob touch no shared state and may be
// called from any thread. compute starts one child process and may also run on several threads.
// run uses its connection from the calling thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/progress.h"
#include "library/db.h"

namespace tonwart::fingerprint {

// Similarity from which two fingerprints count as the same recording.
inline constexpr double THRESHOLD = 0.85;
// Leading items that similarity compares at most.
inline constexpr std::size_t MAX_ITEMS = 950;
// Largest shift, in items, that similarity tries in each direction.
inline constexpr int MAX_OFFSET = 12;
// Algorithm number written into the header of the compressed fingerprint.
inline constexpr int ALGORITHM = 1;
// Seconds of audio the tool analyses by default.
inline constexpr int DEFAULT_LENGTH = 120;
// Time the tool gets before it is killed.
inline constexpr std::chrono::seconds TOOL_TIMEOUT{180};
// run commits after the 1st, 21st, 41st … file and at its end.
inline constexpr long long COMMIT_EVERY = 20;

// A raw fingerprint: the items exactly as the tool reports them.
using Raw = std::vector<std::uint32_t>;

// What compute returns.
struct Result {
  double duration = 0.0;   // seconds, as the tool reports it
  Raw raw;                 // the raw fingerprint
  std::string compressed;  // compress(raw)
};

// The tool to run: bin/fpcalc inside the resource base (platform::resource_base()) when that file
// exists, else the first executable fpcalc on PATH, else "/opt/homebrew/bin/fpcalc" without checking
// that it exists. Looked up afresh on every call; never throws.
std::string fpcalc_path();

// Fingerprints the first `length` seconds of the file at `path`: runs
//   <fpcalc_path()> -raw -json -length <length> <path>
// without a shell and parses its JSON answer (items cut to their low 32 bits). A non-zero exit
// status with a non-blank answer still counts. Throws tonwart::Error when the tool cannot be
// started, was killed after TOOL_TIMEOUT, failed without an answer (message: its standard error
// trimmed, or "fpcalc fehlgeschlagen" when that is empty), or printed something that is not a JSON
// object with "fingerprint" (array of integers) and "duration" (number).
Result compute(const std::filesystem::path& path, int length = DEFAULT_LENGTH);

// The compressed fingerprint of `raw` as unpadded base64url text: one byte `algorithm` (low 8 bits),
// the item count (low 24 bits, most significant byte first), the 3-bit normal values and then, from
// a fresh byte, the 5-bit exceptional values of the XOR-delta bit gaps. An empty `raw` gives "AQAAAA".
std::string compress(std::span<const std::uint32_t> raw, int algorithm = ALGORITHM);

// How alike two raw fingerprints are, from 0 to 1: the best share of equal bits over the first
// MAX_ITEMS items at shifts −MAX_OFFSET … +MAX_OFFSET, counting only shifts whose overlap is at least
// half the shorter length. 0.0 when either has fewer than 10 items.
double similarity(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// The blob of a raw fingerprint: each item as 4 bytes, least significant first, no header.
db::Blob to_blob(std::span<const std::uint32_t> raw);

// The raw fingerprint of a blob; empty for an empty blob. Throws tonwart::Error when the length is
// not a multiple of 4 (such a blob was not written by to_blob).
Raw from_blob(std::span<const std::uint8_t> blob);
Raw from_blob(const db::Blob& blob);
// Throws what from_blob throws for a blob of `bytes` bytes, if anything.
void check_blob_size(std::size_t bytes);
// The same for a column value: null gives an empty fingerprint; a value that is neither null nor a
// blob throws db::DbError.
Raw from_blob(const db::Value& blob);

// Why a file got no fingerprint is the cause compute's failure carries (tonwart::Error::cause), a
// short word the page translates: "too_short" (too little audio for a fingerprint), "no_audio" (no
// audio stream in the file), "undecodable" (the file cannot be opened or decoded), "tool_missing"
// (fpcalc cannot be started), "timeout" (fpcalc was killed after TOOL_TIMEOUT), or "failed" for
// anything else. When fpcalc itself fails, its own words are all it says: this is the cause they
// give (one of the first three, or "failed").
std::string tool_failure_cause(std::string_view message);

// The fingerprint phase. Takes every row of `files` with no error and fp_done 0 (the list is read
// first), and for each, unless `stop` is set: compute(path); on success stores fp_raw, fp_str and
// fp_done 1, on any failure of compute or of that update sets fp_done −1, records the failure's cause and
// the message (cut to 300 characters) in the table fp_failures, and logs a warning naming the file
// and the reason.
// Beside the tool run, on the same thread, each file's spectrum is measured by the media module
// (media/engine.h, bandwidth) and stored in the same update: bandwidth (Hz) and cliff (1/0), or on
// a failed measure bandwidth −1 and cliff null, which no later run measures again (the scan clears
// both when the file changes). A failed measure is no fingerprint failure. Rows with no error whose
// bandwidth is null but fp_done is not 0 (fingerprinted before bandwidths were measured, or not
// fingerprintable) are taken too and only measured. When the media module cannot be loaded (logged)
// nothing is measured and only the rows with fp_done 0 are taken.
// Commits
// after the 1st, 21st, 41st … file and once at the end (also when stopped); reports (i + 1, total)
// after every handled file. A missing tool only marks every file −1. Throws db::DbError when marking
// a row −1, storing a measure alone or a commit fails; what was committed before stays.
// Up to `threads` tool runs (0: one per logical processor) go on at once, ahead of the file being
// stored; the rows are the same as with one. A stop drops the runs already under way.
void run(db::Connection& conn, const Progress& progress = {}, const StopFlag* stop = nullptr,
         unsigned threads = 0);

}  // namespace tonwart::fingerprint
