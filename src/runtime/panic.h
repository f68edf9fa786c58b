#pragma once
// The panic boundary: how a broken invariant is raised and how a caught failure is reported.
//
//   QM_PANIC("cell filled twice");                   // payload_type "literal"
//   QM_PANIC(fmt::format("bad state {}", state));    // payload_type "formatted"
//
// `report_panic` logs one ERROR, target `panic`, "panic caught" with the fields `location`
// ("file:line", the file relative to the source tree; "<unknown>" when the failure carries none) and
// `payload_type` ("literal", "formatted", or "other" for any exception that is not a `qm::runtime::Panic`).
// The failure's own message is never logged and nothing goes to standard error; the process goes on.
// Every task, thread and blocking-job boundary reports through it, and start-up can install it as the
// terminate handler.
//
// Thread-safety: everything here may be used from any thread.

#include <cstddef>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace qm::runtime {

class Panic : public std::exception {
 public:
  enum class Payload { literal, formatted };

  // A constant text.
  template <std::size_t N>
  Panic(const char (&text)[N], std::source_location where = std::source_location::current())
      : text_(text, N > 0 ? N - 1 : 0), payload_(Payload::literal), where_(where) {}
  // A text built at run time (a writable array is a buffer, not a constant).
  template <std::size_t N>
  Panic(char (&text)[N], std::source_location where = std::source_location::current())
      : text_(text), payload_(Payload::formatted), where_(where) {}
  Panic(std::string text, std::source_location where = std::source_location::current())
      : text_(std::move(text)), payload_(Payload::formatted), where_(where) {}

  const char* what() const noexcept override { return text_.c_str(); }
  Payload payload() const noexcept { return payload_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string text_;
  Payload payload_;
  std::source_location where_;
};

}  // namespace qm::runtime

// Throws a `qm::runtime::Panic` carrying the caller's source location.
#define QM_PANIC(text) throw ::qm::runtime::Panic((text), std::source_location::current())

namespace qm::runtime {

// What `report_panic` logs for one failure.
struct PanicReport {
  std::string location;       // "file:line" or "<unknown>"
  std::string_view payload_type;  // "literal", "formatted" or "other"
};

// Describes `failure` without looking at its message. A null pointer is "<unknown>" / "other".
PanicReport describe_panic(std::exception_ptr failure) noexcept;

// The failure's own text (`what()`), or "unknown failure"; for an error value handed to a caller,
// never for the log line. Never throws.
std::string failure_message(std::exception_ptr failure) noexcept;

// Logs the "panic caught" line for `failure`. Never throws.
void report_panic(std::exception_ptr failure) noexcept;

// Runs `f`; an exception it throws is reported and swallowed. True when `f` returned normally.
template <class F>
bool run_caught(F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (...) {
    report_panic(std::current_exception());
    return false;
  }
}

}  // namespace qm::runtime
