/*
 * Runs one HTTP request on a reusable libcurl easy handle and turns curl's result into an
 * HttpOutcome. perform resets the handle, applies the call's options, and hands curl a stack-held
 * Exchange through which the C callbacks reach the caller's functions. The callbacks run inside
 * curl_easy_perform; a refusal there surfaces as a curl error code, which end_of translates
 * afterwards. The handle is shared by successive calls, so every option has to be set anew each
 * time.
 */
#include "platform/http_transfer.h"

#include <curl/curl.h>

#include <cerrno>
#include <mutex>

namespace tonwart::platform {

namespace {

struct Exchange {
  const HttpCall* call;
  CURL* handle;
  bool body_refused = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * count;
  if (!x->call->on_body) return len;
  // Stays -1 when the answer names no length. With decode_compressed the length counts encoded
  // bytes while the pieces are decoded, so their sum can exceed it.
  curl_off_t announced = -1;
  curl_easy_getinfo(x->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (x->call->on_body(std::string_view(data, len), static_cast<long long>(announced))) return len;
  // curl reports a short write with the same code whatever its cause; this flag lets end_of
  // recognise the caller's refusal.
  x->body_refused = true;
  return 0;  // makes the transfer fail
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  x->call->on_header(std::string_view(data, size * count));
  return size * count;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  return x->call->on_progress(static_cast<long long>(total), static_cast<long long>(now)) ? 1 : 0;
}

void set_limits(CURL* h, const HttpCall& call) {
  if (call.timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  if (call.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(call.connect_timeout.count()));
  if (call.low_speed_bytes > 0) {
    // curl needs both values: with 100 and 30 s, a transfer staying below 100 bytes per second for
    // 30 seconds is aborted.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, call.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(call.low_speed_time.count()));
  }
  if (call.max_bytes >= 0)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(call.max_bytes));
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are restricted as well, so an answer cannot lead the transfer to another scheme such
  // as file or ftp.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
}

void set_request(CURL* h, const HttpCall& call) {
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  // Keeps curl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (!call.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, call.user_agent.c_str());
  if (call.decode_compressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (call.fail_on_error) curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  if (call.post_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying the text; the explicit size below lets a body
    // contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.post_body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.post_body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // 0 differs from -1: with 0 the first redirect fails the transfer, with -1 the redirect answer
  // itself is the result.
  if (call.max_redirects >= 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, call.max_redirects);
  }
}

void set_callbacks(CURL* h, Exchange& x) {
  // Set even without a caller's on_body, since curl would otherwise write the body to standard
  // output.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  if (x.call->on_header) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  }
  if (x.call->on_progress) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  }
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, x.call->on_progress ? 0L : 1L);
}

// A 404 is done unless fail_on_error made curl return an error, which ends as failed.
HttpOutcome::End end_of(CURLcode rc, const Exchange& x) {
  if (rc == CURLE_OK) return HttpOutcome::End::done;
  if (rc == CURLE_ABORTED_BY_CALLBACK) return HttpOutcome::End::stopped;
  if (rc == CURLE_FILESIZE_EXCEEDED) return HttpOutcome::End::too_large;
  if (x.body_refused) return HttpOutcome::End::body_refused;
  return HttpOutcome::End::failed;
}

}  // namespace

std::unique_ptr<HttpTransfer> HttpTransfer::open() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* handle = curl_easy_init();
  if (!handle) return nullptr;
  return std::unique_ptr<HttpTransfer>(new HttpTransfer(handle));
}

HttpTransfer::~HttpTransfer() {
  curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HttpOutcome HttpTransfer::perform(const HttpCall& call) {
  CURL* h = static_cast<CURL*>(handle_);
  // A reset keeps the open connections, so the next request to the same host reuses one.
  curl_easy_reset(h);
  // Starts empty so that a failure for which curl writes no text falls back to curl_easy_strerror.
  char error[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& line : call.headers) headers = curl_slist_append(headers, line.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  set_request(h, call);
  set_limits(h, call);
  Exchange x{&call, h};
  set_callbacks(h, x);
  const CURLcode rc = curl_easy_perform(h);
  // Saved at once because the curl calls below may change errno; put back just before returning.
  const int write_errno = errno;
  HttpOutcome outcome;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
  // The handle keeps the pointers until the next reset; clear them before they go.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  outcome.end = end_of(rc, x);
  if (rc != CURLE_OK) outcome.detail = error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
  errno = write_errno;
  return outcome;
}

}  // namespace tonwart::platform
