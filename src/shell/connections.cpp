#include "shell/connections.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "shell/http.h"

namespace tonwart::server {

namespace {

using Clock = std::chrono::steady_clock;

// A stop of the server is noticed within this time by a connection that waits.
constexpr std::chrono::milliseconds WAIT_SLICE{100};
// After a refused head, at most this much of what the peer still sends is read and dropped.
constexpr std::size_t LINGER_BYTES = 1 << 20;

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

int millis(time_t seconds, time_t micros) {
  return static_cast<int>(seconds * 1000 + micros / 1000);
}

// How reading a request's head ended.
enum class Head {
  Whole,        // up to its blank line, within the limits
  TooLarge,     // more bytes or header lines than allowed
  LineTooLong,  // the request line alone is longer than a whole head may be
  Lost,         // the peer closed or went quiet past the deadline, or the server stops
};

// The connection's socket as the library's stream, with reads buffered (the library reads a
// request's head a byte at a time) and a deadline for the request under way: a read past it fails
// as a time-out would, so a peer that sends its head a byte now and then is cut off.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, const std::atomic<socket_t>& server_socket, int read_ms, int write_ms)
      : sock_(sock), server_socket_(server_socket), read_ms_(read_ms), write_ms_(write_ms) {}

  // Waits up to `idle` for the next request to begin; false when none came or the server stops.
  // What is left of the last request is dropped: after a head that could not be read, the rest
  // of it must not be taken for the next request.
  bool wait_for_request(std::chrono::milliseconds idle) {
    begin_ = end_ = 0;
    return wait(POLLIN, Clock::now() + idle);
  }
  // Starts the deadline of a request; its answer's first byte ends it.
  void arm(Clock::time_point deadline) { deadline_ = deadline; }

  // Reads the next request's head into the buffer, from which the library then parses it. Lines end
  // with a line feed, as the library splits them; the head ends with the first line "\r\n" after
  // the request line, which ends it for the library too (were it to take a bare "\n" as well, its
  // head would end sooner, never later). Called after wait_for_request, on an empty buffer.
  Head read_head() {
    std::size_t lines = 0;  // complete lines so far, the request line among them
    std::size_t line_start = 0;
    std::size_t scanned = 0;
    for (;;) {
      while (scanned < end_) {
        if (buffer_[scanned++] != '\n') continue;
        const std::size_t length = scanned - line_start;
        line_start = scanned;
        if (++lines > 1 && length == 2 && buffer_[scanned - 2] == '\r') return Head::Whole;
        if (lines > MAX_HEADER_LINES + 1) return Head::TooLarge;
      }
      if (end_ == buffer_.size()) return lines == 0 ? Head::LineTooLong : Head::TooLarge;
      if (!wait(POLLIN, read_limit())) return Head::Lost;
      const ssize_t n = receive(buffer_.data() + end_, buffer_.size() - end_);
      if (n <= 0) return Head::Lost;
      end_ += static_cast<std::size_t>(n);
    }
  }

  // Answers a head that is not read any further with `status` and {"detail": reason}, and stops
  // sending. What the peer still sends is read and dropped (up to LINGER_BYTES and the read
  // time-out, until it closes): a close with unread data would reset the connection, and the peer
  // might lose the answer.
  void refuse_head(int status, const std::string& reason) {
    const std::string body = "{\"detail\":\"" + reason + "\"}";
    const std::string answer =
        "HTTP/1.1 " + std::to_string(status) + " " + reason +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < answer.size();) {
      const ssize_t n = write(answer.data() + sent, answer.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(sock_, SHUT_WR);
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(read_ms_);
    for (std::size_t dropped = 0; dropped < LINGER_BYTES && wait(POLLIN, until);) {
      const ssize_t n = receive(buffer_.data(), buffer_.size());
      if (n <= 0) return;
      dropped += static_cast<std::size_t>(n);
    }
  }

  bool is_readable() const override { return buffered() || wait(POLLIN, read_limit()); }
  bool is_writable() const override {
    return wait(POLLOUT, Clock::now() + std::chrono::milliseconds(write_ms_));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!wait(POLLIN, read_limit())) return -1;
      if (size >= buffer_.size()) return receive(ptr, size);
      const ssize_t n = receive(buffer_.data(), buffer_.size());
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    deadline_.reset();  // the answer has begun: the request arrived in time
    if (!is_writable()) return -1;
    ssize_t n = 0;
    do {
      n = ::send(sock_, ptr, size, SEND_FLAGS);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(&::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(&::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  bool buffered() const { return begin_ < end_; }

  Clock::time_point read_limit() const {
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(read_ms_);
    return deadline_ ? std::min(limit, *deadline_) : limit;
  }

  // Polls in slices so that a stopping server is noticed; false at `until` or when it stops.
  bool wait(short events, Clock::time_point until) const {
    for (;;) {
      if (server_socket_.load() == INVALID_SOCKET) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min(left, WAIT_SLICE).count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  ssize_t receive(char* ptr, std::size_t size) const {
    ssize_t n = 0;
    do {
      n = ::recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  template <typename Query>
  void address(Query query, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    auto* raw = reinterpret_cast<sockaddr*>(&addr);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    if (query(sock_, raw, &len) != 0) return;
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    if (::getnameinfo(raw, len, host.data(), host.size(), service.data(), service.size(),
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
      return;
    ip = host.data();
    port = std::stoi(service.data());
  }

  socket_t sock_;
  const std::atomic<socket_t>& server_socket_;
  int read_ms_;
  int write_ms_;
  std::optional<Clock::time_point> deadline_;
  std::vector<char> buffer_ = std::vector<char>(MAX_HEAD_BYTES);  // a whole head fits
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Logs a failure that ends a connection; where memory is short even that may fail, and is let go.
void log_failure(const char* what, const std::exception_ptr& failure) noexcept {
  try {
    log::exception(log::get("server"), what, failure);
  } catch (...) {
  }
}

}  // namespace

ConnectionThreads::~ConnectionThreads() {
  shutdown();
}

void ConnectionThreads::enqueue(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    // Every connection waiting beyond the idle threads gets a thread of its own, up to the maximum.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No thread to be had now (memory, the process's limit): the connection waits for a thread
        // that frees, as it would at the maximum; the server goes on accepting.
        log_failure("no thread for a connection", std::current_exception());
      }
    }
  }
  ready_.notify_one();
}

void ConnectionThreads::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& t : threads) t.join();
}

void ConnectionThreads::work() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      ready_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // shut down, and nothing left to serve
      fn = std::move(jobs_.front());
      jobs_.pop_front();
    }
    fn();
  }
}

GuardedServer::GuardedServer() {
  new_task_queue = [] { return new ConnectionThreads(MAX_CONNECTION_THREADS); };
  // The answers' Keep-Alive header names this: a client keeps the connection no longer, and so
  // never sends a request on one that the server has just closed.
  set_keep_alive_timeout(KEEP_ALIVE_IDLE.count());
}

void GuardedServer::answer_ranges_only_on(std::function<bool(const std::string& path)> paths) {
  ranges_on_ = std::move(paths);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  try {
    ok = serve(sock);
  } catch (...) {
    // The library lets a failure outside the handlers (building an answer, say) through; on this
    // thread it would end the process. The connection is closed without (the rest of) its answer.
    log_failure("connection failed", std::current_exception());
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

void GuardedServer::prepare(httplib::Request& req) const {
  // A request announces a body by Content-Length or Transfer-Encoding; without either it has none,
  // so the library must not wait for the connection to close to find its end.
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
    req.set_header("Content-Length", "0");
  if (!ranges_on_ || !ranges_on_(req.path)) req.ranges.clear();
}

bool GuardedServer::serve(socket_t sock) {
  DeadlineStream stream(sock, svr_sock_, millis(read_timeout_sec_, read_timeout_usec_),
                        millis(write_timeout_sec_, write_timeout_usec_));
  bool ok = false;
  for (std::size_t count = keep_alive_max_count_; count > 0; --count) {
    if (!stream.wait_for_request(KEEP_ALIVE_IDLE)) break;
    stream.arm(Clock::now() + REQUEST_DEADLINE);
    const Head head = stream.read_head();
    if (head == Head::Lost) break;
    if (head == Head::LineTooLong) {
      stream.refuse_head(414, "URI Too Long");
      break;
    }
    if (head == Head::TooLarge) {
      stream.refuse_head(431, "Request Header Fields Too Large");
      break;
    }
    bool closed = false;
    {
      // The request's database connection is closed once its answer is written.
      const CloseAfterAnswer closing;
      ok = process_request(stream, count == 1, closed, [this](httplib::Request& req) { prepare(req); });
    }
    if (!ok || closed) break;
  }
  return ok;
}

}  // namespace tonwart::server
