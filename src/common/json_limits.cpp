#include "common/json_limits.h"

namespace tonwart::json_limits {

Parsed parse(std::string_view text) {
  using Json = nlohmann::ordered_json;
  Parsed out;
  auto limit_depth = [&out](int depth, Json::parse_event_t, Json&) {
    if (depth < MAX_DEPTH) return true;
    out.too_deep = true;
    return false;
  };
  try {
    out.value = Json::parse(text, limit_depth);
  } catch (const Json::exception& e) {  // a syntax error, or a number out of range
    out.value = Json(Json::value_t::discarded);
    out.error = e.what();
  }
  return out;
}

}  // namespace tonwart::json_limits
