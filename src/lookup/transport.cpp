/*
 * Turns a method, a URL and a list of fields into one HTTP exchange, and supplies the real clock.
 * Http::request builds the HttpRequest and hands it to its Transport; CurlTransport::send
 * translates that into a platform call and gives back a response or throws. The status code is
 * passed on unjudged. The request's stop flag and the size limit act through callbacks while the
 * transfer runs.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "lookup/lookup.h"
#include "platform/http_transfer.h"

#ifndef TONWART_VERSION
#error "TONWART_VERSION must be defined by the build"
#endif

namespace tonwart::lookup {

const std::string USER_AGENT = "Tonwart/" TONWART_VERSION " ( " + std::string(CONTACT) + " )";

namespace {

// Keeps the query's values out of error messages: "a/b?x=1" gives "a/b". Without a '?', find
// returns npos and the whole URL stays.
std::string strip_query(const std::string& url) {
  return url.substr(0, url.find('?'));
}

// The steady clock.
class SteadyClock : public Clock {
 public:
  double now() override { return tonwart::clock::monotonic_seconds(); }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  void sleep_unless_stopped(double seconds, const StopFlag* stop) override {
    if (!stop)
      sleep(seconds);
    else if (seconds > 0)
      stop->wait_for(seconds);
  }
};

// libcurl, through the platform's transfer.
class CurlTransport : public Transport {
 public:
  CurlTransport() : transfer_(platform::HttpTransfer::open()) {
    if (!transfer_) throw TransportError("libcurl konnte nicht gestartet werden");
  }

  HttpResponse send(const HttpRequest& request) override {
    // Held for the whole exchange, as all calls share one transfer handle; concurrent sends on the
    // same object run one after another.
    std::lock_guard<std::mutex> guard(lock_);
    HttpResponse response;
    bool too_large = false;
    platform::HttpCall call;
    call.url = request.url;
    for (const auto& [name, value] : request.headers) call.headers.push_back(name + ": " + value);
    // Without this, curl waits for "100 Continue" before sending a fingerprint's few kilobytes.
    call.headers.emplace_back("Expect:");
    call.timeout = request.timeout;
    call.decode_compressed = true;
    // An answer that announces more than the limit is refused before its body; one that does not
    // (chunked, or compressed) is cut off here: past the limit the body takes nothing more.
    call.max_bytes = static_cast<long long>(MAX_ANSWER_BYTES);
    // The callback writes to locals of send, which is sound because it runs only inside perform.
    // The size is checked before appending, so the body never exceeds the limit, while one of
    // exactly the limit passes.
    call.on_body = [&](std::string_view piece, long long) {
      if (response.body.size() + piece.size() > MAX_ANSWER_BYTES) {
        too_large = true;
        return false;
      }
      response.body.append(piece);
      return true;
    };
    // Called about once a second even while nothing arrives, so a stop ends a hanging exchange.
    if (request.stop)
      call.on_progress = [stop = request.stop](long long, long long) { return stop->is_set(); };
    // The POST body is passed by pointer, so the request must outlive perform.
    if (request.method == "POST")
      call.post_body = &request.body;
    else
      call.max_redirects = 5;
    const platform::HttpOutcome outcome = transfer_->perform(call);
    if (outcome.end != platform::HttpOutcome::End::done) fail(request, outcome, too_large);
    response.status = static_cast<int>(outcome.status);
    return response;
  }

 private:
  [[noreturn]] static void fail(const HttpRequest& request, const platform::HttpOutcome& outcome,
                                bool too_large) {
    // Size comes first, since a body refused by our own callback need not be reported as
    // too_large. A stop counts only when the flag is really set; everything else becomes a
    // TransportError. The shift turns bytes into whole MiB.
    if (too_large || outcome.end == platform::HttpOutcome::End::too_large)
      throw OversizedAnswer(strip_query(request.url) + ": Antwort größer als " +
                            std::to_string(MAX_ANSWER_BYTES >> 20) + " MB");
    if (outcome.end == platform::HttpOutcome::End::stopped && request.stop && request.stop->is_set())
      throw Stopped(strip_query(request.url) + ": angehalten");
    throw TransportError(strip_query(request.url) + ": " + outcome.detail);
  }

  std::mutex lock_;
  std::unique_ptr<platform::HttpTransfer> transfer_;
};

}  // namespace

HttpStatusError::HttpStatusError(const std::string& url, int status, std::string body)
    : tonwart::Error(url + ": HTTP-Fehler " + std::to_string(status)),
      status_(status),
      body_(std::move(body)) {
  if (body_.size() > BODY_KEPT) body_.resize(BODY_KEPT);
}

std::shared_ptr<Clock> steady_clock() {
  // Created on first use and shared by all callers, whereas curl_transport makes a new transport,
  // with its own handle and lock, on each call.
  static auto clock = std::make_shared<SteadyClock>();
  return clock;
}

std::shared_ptr<Transport> curl_transport() {
  return std::make_shared<CurlTransport>();
}

// Fields keep their order: "a b" with value "1&2" becomes a+b=1%262.
std::string form_encode(const Fields& fields) {
  static const char* hex = "0123456789ABCDEF";
  auto encode = [](std::string& out, const std::string& s) {
    // Unsigned, so bytes from 0x80 up cannot give a negative index into hex: 0xC3 becomes %C3.
    for (unsigned char c : s) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

Http::Http(std::shared_ptr<Transport> transport)
    : transport_(transport ? std::move(transport) : curl_transport()) {}

// Timeout and stop flag are read at each call, so a change applies from the next request on.
HttpResponse Http::request(std::string_view method, const std::string& url, const Fields& options) {
  HttpRequest r;
  r.method = std::string(method);
  r.timeout = timeout;
  r.stop = stop;
  r.headers.emplace_back("User-Agent", user_agent);
  if (r.method == "POST") {
    r.url = url;
    r.body = form_encode(options);
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  } else {
    // The '?' is added blindly, so a URL passed with options must not already have a query.
    r.url = options.empty() ? url : url + "?" + form_encode(options);
  }
  return transport_->send(r);
}

}  // namespace tonwart::lookup
