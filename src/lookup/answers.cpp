// Safe reading of the services' answers, whose members may be missing, null or of another type.
#include "lookup/lookup_internal.h"

namespace tonwart::lookup {

namespace {

const Json& empty_array() {
  static const Json a = Json::array();
  return a;
}

}  // namespace

const Json* member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The member as an array; an empty one when it is missing or not an array.
const Json& array_of(const Json& obj, std::string_view name) {
  const Json* m = member(obj, name);
  return m && m->is_array() ? *m : empty_array();
}

// The member as text; empty when it is missing or not text.
std::string text_of(const Json& obj, std::string_view name) {
  const Json* m = member(obj, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// The member as a number; 0 when it is missing or not a number.
double number_of(const Json& obj, std::string_view name) {
  const Json* m = member(obj, name);
  return m && m->is_number() ? m->get<double>() : 0.0;
}

// The member as an object; an empty one when it is missing or not an object.
const Json& object_of(const Json& obj, std::string_view name) {
  static const Json empty = Json::object();
  const Json* m = member(obj, name);
  return m && m->is_object() ? *m : empty;
}

}  // namespace tonwart::lookup
