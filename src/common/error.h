// The system's general error, and how a caught failure becomes the lines of its trace.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tonwart {

// Every failure the system raises itself derives from Error. It remembers where it was thrown
// (the call stack at construction), so the log can show a trace after the failure's record.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// The call stack of the caller, one frame a line, innermost first.
std::string current_stack(int skip = 1);

// The message of a caught failure: what() of a std::exception, empty for anything else.
std::string message_of(std::exception_ptr e);

// "Traceback": the failure's type and message, then the stack it was thrown with when it is known.
// Control characters in the message are escaped (strings::escape_controls), so each line of the
// trace is one line.
std::string trace_of(const std::exception& e);
std::string trace_of(std::exception_ptr e);

}  // namespace tonwart
