/*
 * Records a failure's call stack and cause when it is built, and later turns a caught exception
 * into a cause, a message or a printable trace. The Error constructor stores the stack, and
 * trace_of prints it when the caught object is an Error. The functions taking an exception_ptr
 * rethrow it to recover its type, so it must not be null.
 */
#include "common/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "common/strings.h"

namespace tonwart {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  // The returned buffer comes from malloc, hence std::free; a name that is not mangled, such as
  // "main", comes back unchanged.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

Error::Error(const std::string& message, std::string cause)
    : std::runtime_error(message), stack_(current_stack(2)), cause_(std::move(cause)) {}

std::string errno_cause(int err) {
  switch (err) {
    case ENOENT: return "missing";
    case EACCES:
    case EPERM: return "no_permission";
    case EIO: return "io";
    default: return {};
  }
}

std::string cause_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Error& x) {
    return x.cause();
  } catch (const std::system_error& x) {
    const auto& category = x.code().category();
    // Other categories number their codes differently, so their value 2 need not mean ENOENT.
    if (category == std::generic_category() || category == std::system_category())
      return errno_cause(x.code().value());
    return {};
  } catch (...) {
    return {};
  }
}

std::string current_stack(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // One block holds the array and its strings, so a single free releases both; on null each frame
  // prints as "?".
  std::unique_ptr<char*, void (*)(void*)> names(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = skip; i < n; ++i) {
    std::string line = names ? names.get()[i] : "?";
    // Turn "binary(_ZN...+0x1f) [0x...]" into a readable function name where possible.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // In "app(+0x1f)" open is 3 and plus is 4, so there is no name to demangle and the line stays
    // as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      line = line.substr(0, open + 1) + demangle(mangled.c_str()) + line.substr(plus);
    }
    out += "  at " + line + "\n";
  }
  return out;
}

std::string trace_of(const std::exception& e) {
  std::string out = "Traceback (innermost first):\n";
  if (auto* own = dynamic_cast<const Error*>(&e)) out += own->stack();
  // The message may hold a file name, which may hold a line feed: escaped, it stays on its line.
  out += demangle(typeid(e).name()) + ": " + strings::escape_controls(e.what());
  return out;
}

std::string message_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "";
  }
}

std::string trace_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    // Caught by reference, the object keeps its dynamic type, which the overload needs to find an
    // Error's stack and the type name.
    return trace_of(ex);
  } catch (...) {
    return "Traceback:\nunknown failure (not a std::exception)";
  }
}

}  // namespace tonwart
