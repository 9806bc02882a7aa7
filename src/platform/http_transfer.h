// One HTTP transfer through libcurl (loaded on first use, curl_loader.cpp): the one place that
// talks HTTP to the outside. The policies (size bound, redirects, time limits, stop, progress,
// headers) are the caller's, given with each call; the transfer only carries them out and says how
// it ended, and the caller words the failure.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tonwart::platform {

struct HttpCall {
  std::string url;
  // Request header lines ("Name: value"; "Name:" removes a header curl would add).
  std::vector<std::string> headers;
  // Set as the User-Agent when not empty.
  std::string user_agent;
  // With a body, a POST of it (the string must live through the call); without, a GET.
  const std::string* post_body = nullptr;
  // Redirects followed at most; below 0, none are.
  long max_redirects = -1;
  // Time limits; 0 leaves curl's own (none).
  std::chrono::milliseconds timeout{0};
  std::chrono::seconds connect_timeout{0};
  // A transfer slower than low_speed_bytes per second for low_speed_time fails.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Offers every encoding curl can decode; the body then arrives decoded.
  bool decode_compressed = false;
  // An HTTP status of 400 or more fails the transfer.
  bool fail_on_error = false;
  // An answer announcing more bytes than this is refused before its body; below 0, no bound.
  long long max_bytes = -1;
  // Each piece of the body, with the announced size (-1 when none); false ends the transfer.
  std::function<bool(std::string_view piece, long long announced)> on_body;
  // Each header line of every answer in the redirect chain, with its line end.
  std::function<void(std::string_view line)> on_header;
  // Called about once a second even while nothing arrives, with the bytes expected (0 when not
  // known) and received; true ends the transfer. Without it there is no progress call at all.
  std::function<bool(long long total, long long now)> on_progress;
};

struct HttpOutcome {
  enum class End {
    done,          // the exchange completed (any status, unless fail_on_error)
    stopped,       // on_progress ended it
    too_large,     // the announced size passed max_bytes
    body_refused,  // on_body answered false
    failed,        // any other failure; `detail` says which
  };
  End end = End::failed;
  long status = 0;     // the last answer's HTTP status, 0 when none
  std::string detail;  // curl's description of a failure
};

// A connection to reuse: transfers on one HttpTransfer keep its open connections, so the next one
// to the same host needs no new handshake. One transfer at a time per object (not thread-safe).
class HttpTransfer {
 public:
  // A transfer, or nullptr when libcurl cannot be loaded or started.
  static std::unique_ptr<HttpTransfer> open();
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Carries out `call` and says how it ended; throws nothing of its own. The callbacks run inside
  // libcurl and must not throw. errno is as the last write callback left it.
  HttpOutcome perform(const HttpCall& call);

 private:
  explicit HttpTransfer(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace tonwart::platform
