// A local stand-in for the two web services the lookup talks to, and for the home of the speech
// model files, for tests that run the whole pipeline through the real program.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace tonwart::testing {

// Every fingerprint matches one recording, released 1999, tagged "rock" by seven people, sung in
// German: each file without genre or year gets green proposals. A search finds nothing. The model
// files come as a trickle of a few bytes every 50 ms that never ends.
class Services {
 public:
  static constexpr const char* RECORDING = "7d0f4c3e-2b1a-4c5d-9e8f-0a1b2c3d4e5f";
  static constexpr const char* ARTIST = "1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5";

  // What the stand-in does in place of a good answer.
  enum class Fault {
    None,
    DeepRecording,  // the recording's answer is nested 50,000 levels deep
    Hang,           // no web-service request is ever answered
  };

  explicit Services(Fault fault = Fault::None) {
    auto hang = [this, fault] {
      while (fault == Fault::Hang && !closing_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    server_.Post("/v2/lookup", [hang](const httplib::Request&, httplib::Response& res) {
      hang();
      res.set_content(
          std::string(R"({"status":"ok","results":[{"id":"ac-1","score":0.95,"recordings":[{"id":")") +
              RECORDING + R"("}]}]})",
          "application/json");
    });
    server_.Get(std::string("/ws/2/recording/") + RECORDING,
                [this, fault](const httplib::Request&, httplib::Response& res) {
                  ++recording_requests;
                  if (fault == Fault::DeepRecording) {
                    res.set_content(std::string(50000, '[') + std::string(50000, ']'), "application/json");
                    return;
                  }
                  res.set_content(std::string(R"({"id":")") + RECORDING + R"(","title":"Song",
                      "first-release-date":"1999-05-01","genres":[{"name":"rock","count":7}],
                      "artist-credit":[{"artist":{"id":")" +
                                      ARTIST + R"("}}],
                      "relations":[{"work":{"languages":["deu"]}}],"releases":[]})",
                                  "application/json");
                });
    server_.Get("/ws/2/recording/", [hang](const httplib::Request&, httplib::Response& res) {
      hang();
      res.set_content(R"({"recordings":[]})", "application/json");
    });
    server_.Get(R"(/models/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !closing_ && sink.write("lmgg....", 8);
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() that came before the listening began would be lost, and the join would wait forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Services() {
    closing_ = true;
    server_.stop();
    thread_.join();
  }
  Services(const Services&) = delete;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The program's environment that points its lookups and its model download here.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"TONWART_MB_URL", base() + "/ws/2"},
            {"TONWART_ACOUSTID_URL", base() + "/v2/lookup"},
            {"TONWART_MODEL_URL", base() + "/models"}};
  }

  std::atomic<int> recording_requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> closing_{false};
};

}  // namespace tonwart::testing
