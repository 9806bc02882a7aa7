// A local stand-in for the two web services the lookup talks to, for tests that run the whole
// pipeline through the real program.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace tonwart::testing {

// Every fingerprint matches one recording, released 1999, tagged "rock" by seven people, sung in
// German: each file without genre or year gets green proposals.
class Services {
 public:
  Services() {
    server_.Post("/v2/lookup", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          R"({"status":"ok","results":[{"id":"ac-1","score":0.95,"recordings":[{"id":"rec-1"}]}]})",
          "application/json");
    });
    server_.Get("/ws/2/recording/rec-1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":"rec-1","title":"Song","first-release-date":"1999-05-01",
          "genres":[{"name":"rock","count":7}],"artist-credit":[{"artist":{"id":"art-1"}}],
          "relations":[{"work":{"languages":["deu"]}}],"releases":[]})",
                      "application/json");
    });
    server_.Get("/ws/2/recording", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"recordings":[]})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() that came before the listening began would be lost, and the join would wait forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Services() {
    server_.stop();
    thread_.join();
  }
  Services(const Services&) = delete;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The program's environment that points its lookups here.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"TONWART_MB_URL", base() + "/ws/2"}, {"TONWART_ACOUSTID_URL", base() + "/v2/lookup"}};
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tonwart::testing
