#include "platform/http/middleware/recoverer.h"

#include <cxxabi.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "platform/os/write_all.h"

namespace platform::http::middleware {
namespace {

constexpr std::string_view kRed = "\x1b[1;91m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// What was thrown, in words. Must be called inside a catch block.
std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type == nullptr ? std::string("unknown exception")
                           : "exception of type " + Demangle(type->name());
  }
}

// The stack captured here is the catching frame's, not the thrower's (see recoverer.h), and the
// colour follows standard output although the text goes to standard error.
void Report(std::string_view what) {
  constexpr size_t kSkipReport = 1;  // start at the frame that caught the failure
  std::string stack = boost::stacktrace::to_string(
      boost::stacktrace::stacktrace(kSkipReport, static_cast<size_t>(-1)));
  (void)os::WriteAll(STDERR_FILENO, FormatPanicReport(what, stack, isatty(STDOUT_FILENO) == 1));
}

Awaitable<void> Recover(const Handler& next, ResponseWriter& w, Request& req) {
  try {
    co_await next(w, req);
  } catch (const AbortHandler&) {
    throw;
  } catch (...) {
    Report(DescribeCurrentException());
    if (req.headers.Get("Connection") != "Upgrade") w.WriteHeader(500);
  }
}

}  // namespace

std::string FormatPanicReport(std::string_view what, std::string_view stack, bool colour) {
  std::string out = "\n";
  if (colour) out.append(kRed);
  out.append(" panic: ").append(what);
  if (colour) out.append(kReset);
  out.append("\n\n");
  if (colour) out.append(kDim);
  out.append(stack);
  if (!stack.empty() && stack.back() != '\n') out.push_back('\n');
  if (colour) out.append(kReset);
  return out;
}

Middleware Recoverer() {
  return [](Handler next) -> Handler {
    return
        [next = std::move(next)](ResponseWriter& w, Request& req) { return Recover(next, w, req); };
  };
}

}  // namespace platform::http::middleware
