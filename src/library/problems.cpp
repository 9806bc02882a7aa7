#include "library/problems.h"

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tonwart::problems {

std::string unreadable_cause(std::string_view message) {
  // The scanner's and the tag reader's own texts, and the system's messages for errno values.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> CAUSES = {{
      {"Kein unterstütztes Audioformat", "unsupported"},
      {"No such file or directory", "missing"},
      {"Permission denied", "no_permission"},
      {"Operation not permitted", "no_permission"},
      {"Ordner-Link", "folder_link"},
      {"Keine reguläre Datei", "not_regular"},
      {"liegt jetzt ein Link", "link_replaced"},
      {"Input/output error", "io"},
  }};
  // The first part found anywhere in the message wins: "Keine reguläre Datei: /m/a.mp3" gives
  // "not_regular".
  for (const auto& [part, cause] : CAUSES)
    if (message.find(part) != std::string_view::npos) return std::string(cause);
  // The system's messages in the language the process runs in (the window sets the desktop's).
  static constexpr std::array<std::pair<int, std::string_view>, 4> ERRNOS = {
      {{ENOENT, "missing"}, {EACCES, "no_permission"}, {EPERM, "no_permission"}, {EIO, "io"}}};
  // These texts follow the current locale, so a message stored under another language matches only
  // the fixed texts above or ends as "other".
  for (const auto& [code, cause] : ERRNOS)
    if (message.find(std::generic_category().message(code)) != std::string_view::npos)
      return std::string(cause);
  return "other";
}

namespace {

const char* const UNREADABLE_TOTAL = "SELECT count(*) FROM files WHERE error IS NOT NULL";
const char* const UNREADABLE_PAGE =
    "SELECT id, path, error, error_cause FROM files WHERE error IS NOT NULL ORDER BY path LIMIT ? OFFSET ?";
const char* const UNFINGERPRINTED_TOTAL = "SELECT count(*) FROM files WHERE fp_done = -1";
const char* const UNFINGERPRINTED_PAGE =
    "SELECT f.id, f.path, r.reason, r.message FROM files f LEFT JOIN fp_failures r ON r.file_id = f.id "
    "WHERE f.fp_done = -1 ORDER BY f.path LIMIT ? OFFSET ?";

}  // namespace

Page list(db::Connection& conn, Kind kind, long long limit, long long offset) {
  const bool unreadable = kind == Kind::Unreadable;
  Page page;
  page.total = conn.scalar(unreadable ? UNREADABLE_TOTAL : UNFINGERPRINTED_TOTAL).as_int();
  const auto rows = conn.query(unreadable ? UNREADABLE_PAGE : UNFINGERPRINTED_PAGE,
                               {limit < 0 ? -1 : limit, offset < 0 ? 0 : offset});
  for (const auto& row : rows) {
    Problem p;
    p.id = row[0].as_int();
    p.path = row[1].as_text();
    if (unreadable) {
      p.detail = row[2].as_text();
      // The cause set where the failure was thrown; a row recorded before causes were kept is
      // judged by its message.
      const std::optional<std::string> cause = row[3].opt_text();
      p.cause = cause && !cause->empty() ? *cause : unreadable_cause(*p.detail);
    } else {
      p.cause = row[2].is_null() ? "unknown" : row[2].as_text();
      if (!row[3].is_null()) p.detail = row[3].as_text();
    }
    page.rows.push_back(std::move(p));
  }
  return page;
}

}  // namespace tonwart::problems
