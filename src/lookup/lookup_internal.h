// The client's inside, for its tests: the service addresses it settled on and its HTTP layer (to
// shorten the time-out). No module uses this header; the program reaches the client only through
// lookup.h.
#pragma once

#include <string>

#include "lookup/lookup.h"

namespace tonwart::lookup {

class ClientInternal {
 public:
  static const std::string& mb_url(const Client& client) { return client.mb_url_; }
  static const std::string& acoustid_url(const Client& client) { return client.acoustid_url_; }
  static Http& http(Client& client) { return client.http_; }
};

}  // namespace tonwart::lookup
