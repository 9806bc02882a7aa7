// Reading JSON that comes from outside: request bodies and the answers of the web services.
// Copying, printing and comparing a JSON value recurse once per level of nesting, so a text nested
// tens of thousands of levels deep (a few hundred kilobytes of brackets) overflows the stack long
// after it was parsed. The parse below builds nothing at or below MAX_DEPTH levels and says so;
// nothing the program reads or accepts needs that much nesting.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tonwart::json_limits {

// The deepest nesting kept: a value inside MAX_DEPTH - 1 enclosing arrays or objects.
inline constexpr int MAX_DEPTH = 100;

struct Parsed {
  // Discarded (is_discarded()) when the text is not JSON; otherwise the value, from which every
  // part at or below MAX_DEPTH levels is left out when `too_deep`.
  nlohmann::ordered_json value;
  bool too_deep = false;
  std::string error;  // the parser's message when the text is not JSON
};

// Parses `text`; throws nothing of the parser's. The parser keeps its own nesting on the heap, so
// a text of any depth is safe to read; only building is limited.
Parsed parse(std::string_view text);

}  // namespace tonwart::json_limits
