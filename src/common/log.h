// One log for the whole process: every component's records of level INFO and above go to one
// appending UTF-8 file, one line each: "2026-12-15 09:30:01,123 INFO tonwart: message".
#pragma once

#include <spdlog/logger.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

namespace tonwart::log {

// Attaches the log file (its folder is created; the file, when new, readable by its owner only) to
// every logger, present and future. Records from before the call go to standard error only. With
// `redirect_std`, standard output and standard error are sent to the end of the same file,
// line-buffered (packaged mode).
void setup(const std::filesystem::path& file, bool redirect_std);

// The named logger ("tonwart", "server", …), created on first use with the shared sinks.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Logs `message` at ERROR, followed by the lines of the failure's trace.
void exception(const std::shared_ptr<spdlog::logger>& logger, const std::string& message,
               std::exception_ptr e);

// As exception(), and the same lines go to standard error too, where a person who started the
// program from a terminal sees them. When standard error is the log file itself (packaged mode)
// they are written there once.
void failure(const std::shared_ptr<spdlog::logger>& logger, const std::string& message, std::exception_ptr e);

// Flushes every logger (before the process ends without clean-up).
void flush();

}  // namespace tonwart::log
