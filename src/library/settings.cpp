#include "library/settings.h"

#include <algorithm>

#include "common/strings.h"

namespace tonwart::settings {

namespace {

constexpr std::string_view DEFAULT_ACOUSTID_KEY = "";
constexpr std::string_view DEFAULT_COMMENT_LANG = "de";
constexpr std::string_view DEFAULT_UI_LANG = "de";
constexpr std::string_view DEFAULT_USE_WHISPER = "1";

// The stored text of `key`, or `fallback` when there is none.
std::string text_or(db::Connection& conn, std::string_view key, std::string_view fallback) {
  return db::get_setting(conn, std::string(key)).value_or(std::string(fallback));
}

// A sent value as stored text: a JSON text as it is, null as "", anything else as its JSON text.
std::string text_of(const nlohmann::ordered_json& value) {
  // Taken before dump(), which would keep the JSON quotes: "en" would be stored as four characters
  // instead of two.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

}  // namespace

std::optional<std::string> root(db::Connection& conn) {
  return db::get_setting(conn, std::string(ROOT));
}

void set_root(db::Connection& conn, const std::string& folder) {
  db::set_setting(conn, std::string(ROOT), folder);
}

std::optional<nlohmann::ordered_json> last_run(db::Connection& conn) {
  auto text = db::get_setting(conn, std::string(LAST_RUN));
  if (!text) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // check below covers it together with valid arrays and numbers.
  auto value = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

void set_last_run(db::Connection& conn, const std::string& json_text) {
  db::set_setting(conn, std::string(LAST_RUN), json_text);
}

std::vector<std::string> reference_folders(db::Connection& conn) {
  std::vector<std::string> out;
  const auto text = db::get_setting(conn, std::string(REFERENCE_FOLDERS));
  if (!text) return out;
  const auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return out;
  for (const auto& f : value)
    if (f.is_string()) {
      std::string folder = f.get<std::string>();
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      if (!folder.empty()) out.push_back(std::move(folder));
    }
  return out;
}

void set_reference_folders(db::Connection& conn, const std::vector<std::string>& folders) {
  db::set_setting(conn, std::string(REFERENCE_FOLDERS),
                  nlohmann::json(folders).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string> acoustid_key(db::Connection& conn) {
  std::string key = text_or(conn, ACOUSTID_KEY, DEFAULT_ACOUSTID_KEY);
  if (key.empty()) return std::nullopt;
  return key;
}

std::string comment_lang(db::Connection& conn) {
  return text_or(conn, COMMENT_LANG, DEFAULT_COMMENT_LANG);
}

std::string ui_lang(db::Connection& conn) {
  return text_or(conn, UI_LANG, DEFAULT_UI_LANG);
}

bool use_whisper(db::Connection& conn) {
  return text_or(conn, USE_WHISPER, DEFAULT_USE_WHISPER) == "1";
}

nlohmann::ordered_json editable(db::Connection& conn) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Read through text_or because acoustid_key() turns an empty key into nothing, while the page
  // gets "" here.
  out[std::string(ACOUSTID_KEY)] = text_or(conn, ACOUSTID_KEY, DEFAULT_ACOUSTID_KEY);
  out[std::string(COMMENT_LANG)] = comment_lang(conn);
  out[std::string(UI_LANG)] = ui_lang(conn);
  out[std::string(USE_WHISPER)] = text_or(conn, USE_WHISPER, DEFAULT_USE_WHISPER);
  return out;
}

bool store(db::Connection& conn, const nlohmann::ordered_json& values) {
  bool label_language_changed = false;
  for (const auto& [name, value] : values.items()) {
    if (std::find(EDITABLE.begin(), EDITABLE.end(), name) == EDITABLE.end()) continue;
    const std::string text = text_of(value);
    // Compared as sent: a value that differs only by surrounding blanks still counts as a change.
    if (name == COMMENT_LANG && text != comment_lang(conn)) label_language_changed = true;
    // Must follow the comparison, which reads the stored row. A null ends as an empty row, so
    // later reads give "" and no longer the default.
    db::set_setting(conn, name, std::string(strings::trim_ascii(text)));
  }
  return label_language_changed;
}

}  // namespace tonwart::settings
