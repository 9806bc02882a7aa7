// How the local server treats its connections, so that no local program or web page can pin it:
// each connection gets a thread of its own from a pool that grows on demand, a request's head and
// body must arrive within a deadline, and a kept-alive connection that stays quiet is closed soon.
// A request's head is read whole, within a size and a number of lines, before the library parses
// it; a longer one is answered 431 (414 when the request line alone is longer) and the connection
// closed, before any handler or the guard sees the request.
// A request without a body and without Content-Length has an empty body and is answered at once.
// Byte ranges are answered only on the paths named for them; elsewhere a Range header is ignored
// and the whole answer sent (the library would otherwise build any number of copies of an answer
// in memory, one per range asked for).
// A failure while a connection is served (an allocation the memory does not allow, say) ends that
// connection alone, never the process; so does a thread that cannot be started for a connection,
// which then waits for a free one.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tonwart::server {

// How long a request's head and body may take to arrive, counted from its first byte.
inline constexpr std::chrono::seconds REQUEST_DEADLINE{10};
// How long a connection may wait quietly for its next request.
inline constexpr std::chrono::seconds KEEP_ALIVE_IDLE{2};
// The largest request head (request line, header lines and the blank line that ends them), and the
// most header lines it may hold. The page's requests need a few hundred bytes in a dozen lines.
inline constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_HEADER_LINES = 100;
// At most this many connections are served at once; more wait for a free thread.
inline constexpr std::size_t MAX_CONNECTION_THREADS = 128;

// A task queue whose threads are started when every existing one is busy, up to a maximum.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t max_threads) : max_threads_(max_threads) {}
  ~ConnectionThreads() override;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  void work();

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

// The HTTP server with the connection handling above in place of the library's own.
class GuardedServer : public httplib::Server {
 public:
  GuardedServer();

  // The (decoded) paths on which a request's byte ranges are left for the handler to answer; on all
  // others they are dropped before routing. Without this call, none. Call before listening.
  void answer_ranges_only_on(std::function<bool(const std::string& path)> paths);

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool serve(socket_t sock);  // the requests of one connection, in turn
  // Settles a parsed request before it is routed: its body's length, the ranges it keeps.
  void prepare(httplib::Request& req) const;
  std::function<bool(const std::string&)> ranges_on_;
};

}  // namespace tonwart::server
