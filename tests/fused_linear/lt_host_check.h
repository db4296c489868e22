// How the runner raises failures when it is built without PyTorch (host tests, benchmark): an
// exception that carries the message, built as c10::str builds it, and the name of the function
// that raised it, as c10::Error does.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

namespace lt_host {

struct LtError : std::runtime_error {
  LtError(std::string function, const std::string& message)
      : std::runtime_error(message), function(std::move(function)) {}
  std::string function;
};

template <class... Parts>
[[noreturn]] void fail(const char* function, const Parts&... parts) {
  std::ostringstream os;
  (os << ... << parts);
  throw LtError(function, os.str());
}

}  // namespace lt_host

#define TARNVIK_LT_CHECK(cond, ...)                               \
  do {                                                            \
    if (!(cond)) ::lt_host::fail(__func__, __VA_ARGS__);          \
  } while (0)
