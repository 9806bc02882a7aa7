// The system's general error, and how a caught failure becomes the lines of its trace.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tonwart {

// Every failure the system raises itself derives from Error. It remembers where it was thrown
// (the call stack at construction), so the log can show a trace after the failure's record, and
// why, as a short code set where it is thrown ("missing", "unsupported", "timeout" ...): callers
// decide by the cause, never by the words of the message, which are for people.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string cause = {});
  const std::string& stack() const { return stack_; }
  // Empty when the thrower gave none.
  const std::string& cause() const { return cause_; }

 private:
  std::string stack_;
  std::string cause_;
};

// The cause of an errno value: "missing" (ENOENT), "no_permission" (EACCES, EPERM), "io" (EIO), or
// empty for any other.
std::string errno_cause(int err);

// The cause of a caught failure: Error::cause(), the errno_cause of a std::system_error of the
// generic or system category, else empty.
std::string cause_of(std::exception_ptr e);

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
