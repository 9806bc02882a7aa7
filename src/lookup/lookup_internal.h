// The lookup's inside, for its tests: the service addresses the client settled on and its HTTP
// layer (to shorten the time-out), and two steps of reading a recording. No module uses this
// header; the program reaches the lookup only through lookup.h.
#pragma once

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

}  // namespace tonwart::lookup
