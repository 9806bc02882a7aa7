// The user's settings and the remembered library root: their names, the value each reader takes
// when a setting is absent, and the one write path of the page. Everything is stored as text in
// the table `settings` (db::get_setting / db::set_setting); this module is the only place that
// knows the names and the defaults.
//
// Readers take the stored text as it is, an empty text included; only an absent row falls back to
// the default. Every write commits the connection at once, taking along whatever it had staged.
// Thread-safety: as the connection's (one thread at a time).
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/db.h"

namespace tonwart::settings {

inline constexpr std::string_view ROOT = "root";
inline constexpr std::string_view ACOUSTID_KEY = "acoustid_key";
inline constexpr std::string_view COMMENT_LANG = "comment_lang";
inline constexpr std::string_view UI_LANG = "ui_lang";
inline constexpr std::string_view USE_WHISPER = "use_whisper";
// Not a setting the user edits: how the last pipeline run ended, a JSON object text of the job
// runner's, so the page can still show it after a restart.
inline constexpr std::string_view LAST_RUN = "last_run";
// The reference folders, a JSON array of folder texts (edited through their own endpoint).
inline constexpr std::string_view REFERENCE_FOLDERS = "reference_folders";

// The settings the page edits through store(); every other name is ignored there.
inline constexpr std::array<std::string_view, 4> EDITABLE = {UI_LANG, USE_WHISPER, ACOUSTID_KEY,
                                                             COMMENT_LANG};

// The library folder of the last pipeline run; nothing when no run ever started. No default.
std::optional<std::string> root(db::Connection& conn);
// Remembers the folder of a run that starts. Commits.
void set_root(db::Connection& conn, const std::string& folder);

// The end of the last run as the runner stored it, parsed; nothing when none was stored or the text
// is not a JSON object.
std::optional<nlohmann::ordered_json> last_run(db::Connection& conn);
// Keeps the end of the run that just finished (a JSON object text). Commits.
void set_last_run(db::Connection& conn, const std::string& json_text);

// The reference folders: folders below the library whose files are never offered for moving and
// win the keep choice of their groups. Each without a trailing slash; none when absent or when the
// stored text is not a JSON array (entries that are not texts are passed over).
std::vector<std::string> reference_folders(db::Connection& conn);
// Stores them as given. Commits.
void set_reference_folders(db::Connection& conn, const std::vector<std::string>& folders);

// The AcoustID application key as the pipeline uses it: nothing when absent or empty.
std::optional<std::string> acoustid_key(db::Connection& conn);
// The language of the comment label, default "de". Any other text comes back as stored (the
// label module treats what it does not know as "de").
std::string comment_lang(db::Connection& conn);
// The language of the page, default "de"; only the page reads it.
std::string ui_lang(db::Connection& conn);
// Whether the pipeline runs its language phase: true when absent or stored as exactly "1".
bool use_whisper(db::Connection& conn);

// The editable settings as the page reads them, each the stored text or its default, in this
// order: acoustid_key (""), comment_lang ("de"), ui_lang ("de"), use_whisper ("1").
nlohmann::ordered_json editable(db::Connection& conn);

// Stores each member of the object `values` that EDITABLE names, in the object's order, as text:
// a JSON text as it is, null as "", anything else as its JSON text (true -> "true"); white space
// at both ends removed. Each member is stored and committed on its own. Returns true when a
// comment_lang was sent that differs, as sent (before trimming), from the stored one (default
// "de"): the caller then rebuilds the proposals. `values` must be a JSON object.
bool store(db::Connection& conn, const nlohmann::ordered_json& values);

}  // namespace tonwart::settings
