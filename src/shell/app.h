// The process itself: support folder and log, replacing a running instance, port and session
// token, the instance file, the HTTP server on its own thread, the start line, and the page in the
// native window, the default browser, or not at all.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tonwart::app {

// The speech model download client's usage-report switch, set to "1" unless already set.
constexpr const char* TELEMETRY_VARIABLE = "HF_HUB_DISABLE_TELEMETRY";

int main(int argc, char** argv);

// A new session token: 24 random bytes as unpadded base64url (32 characters).
std::string new_token();

// The instance file's text: {"port": P, "token": "T", "pid": N} on one line without line end.
std::string instance_text(int port, const std::string& token, long long pid);
// Writes the instance file owner-only from its first byte (a fresh file renamed over the old one).
void write_instance(const std::filesystem::path& file, int port, const std::string& token, long long pid);

// Writes `text` as the whole of `file`, owner-only from its first byte: a fresh file, flushed to the
// disk, renamed over the old one. Throws tonwart::Error when it cannot.
void write_private(const std::filesystem::path& file, const std::string& text);

// The local page given to the browser in place of the address: it forwards to `address` at once
// (meta refresh, and a script for browsers that ignore it). Characters outside the address's
// usual ones are percent-encoded, so nothing in it can leave the attribute or the script.
std::string forwarding_page(const std::string& address);

// Parses TONWART_PORT: a whole decimal number from 1 to 65535, else nothing.
std::optional<int> parse_port(const std::string& text);

}  // namespace tonwart::app
