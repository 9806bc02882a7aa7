// The lookup's inside, for its own files and tests: the service addresses the client settled on
// and its HTTP layer (to shorten the time-out), two steps of reading a recording, the safe reading
// of answers and the module's logger. No module uses this header; the program reaches the lookup
// only through lookup.h.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>

#include "lookup/lookup.h"

namespace tonwart::lookup {

class ClientInternal {
 public:
  static const std::string& mb_url(const Client& client) { return client.mb_url_; }
  static const std::string& acoustid_url(const Client& client) { return client.acoustid_url_; }
  static Http& http(Client& client) { return client.http_; }
};

// Whether a release's release group has the secondary type "Compilation".
bool _is_compilation(const Json& release);
// The release group to ask for genres: of the non-compilation releases' groups with an id, albums
// first, then by first release date (undated last), release order breaking ties.
std::optional<std::string> _album_release_group(const Json& rec);

// The lookup's logger.
std::shared_ptr<spdlog::logger> logger();

// Safe reading of answers whose members may be missing, null or of another type.
// The member, or nullptr when it is missing or null.
const Json* member(const Json& obj, std::string_view name);
// The member as an array; an empty one when it is missing or not an array.
const Json& array_of(const Json& obj, std::string_view name);
// The member as text; empty when it is missing or not text.
std::string text_of(const Json& obj, std::string_view name);
// The member as a number; 0 when it is missing or not a number.
double number_of(const Json& obj, std::string_view name);
// The member as an object; an empty one when it is missing or not an object.
const Json& object_of(const Json& obj, std::string_view name);

}  // namespace tonwart::lookup
