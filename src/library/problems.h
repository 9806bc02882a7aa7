// The files the analysis could not handle, for the page's problem lists: the files the scan could not
// read (their `error`), and the files that got no fingerprint (fp_done −1) with the reason the
// fingerprint phase kept in the table fp_failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/db.h"

namespace tonwart::problems {

enum class Kind { Unreadable, Unfingerprinted };

// One listed file. `cause` is a short word the page translates; `detail` the system's own message.
struct Problem {
  std::int64_t id = 0;
  std::string path;
  std::string cause;
  std::optional<std::string> detail;
};

struct Page {
  long long total = 0;  // files of this kind in the whole library
  std::vector<Problem> rows;
};

// The cause of a scan failure from its message: "unsupported" (no audio format the tag library
// knows, or a damaged file), "missing" (gone since the walk), "no_permission", "folder_link" (reached
// through a link to a folder), "not_regular" (a pipe, a device, a folder), "link_replaced", "io"
// (a read error of the disk), or "other".
std::string unreadable_cause(std::string_view message);

// The files of `kind`, in ascending order of path, skipping `offset` and keeping at most `limit`
// (a negative limit keeps all, a negative offset skips none). A file without a stored reason (one
// fingerprinted before reasons were kept) has the cause "unknown" and no detail. Reads only.
Page list(db::Connection& conn, Kind kind, long long limit, long long offset);

}  // namespace tonwart::problems
