/*
 * Turns a caught exception into text or a log line without letting a second one escape. Each
 * reader rethrows the pointer to learn the exception's type, and falls back to fixed text when
 * nothing better can be had.
 */
#include "runtime/panic.h"

#include <fmt/format.h>

#include "build_config.h"
#include "log/log.h"

namespace qm::runtime {
namespace {

// Build paths name the developer's machine; the tree-relative path is what a reader needs.
std::string_view tree_relative(std::string_view file) {
  constexpr std::string_view root = QM_SOURCE_DIR;
  // The '/' test rejects sibling folders: with root "/w/qm", "/w/qm/a.cpp" becomes "a.cpp" but
  // "/w/qm2/a.cpp" stays whole.
  if (!root.empty() && file.size() > root.size() && file.starts_with(root) && file[root.size()] == '/') {
    file.remove_prefix(root.size() + 1);
  }
  return file;
}

}  // namespace

std::string failure_message(std::exception_ptr failure) noexcept {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // Copying the text can itself throw, which would end the process in a noexcept function.
    try {
      return e.what();
    } catch (...) {
    }
  } catch (...) {
  }
  return "unknown failure";
}

PanicReport describe_panic(std::exception_ptr failure) noexcept {
  // These defaults stand for a null pointer and for exceptions other than `Panic`.
  PanicReport report{"<unknown>", "other"};
  if (!failure) return report;
  try {
    std::rethrow_exception(failure);
  } catch (const Panic& panic) {
    try {
      report.location = fmt::format("{}:{}", tree_relative(panic.where().file_name()), panic.where().line());
    } catch (...) {
      report.location = "<unknown>";
    }
    report.payload_type = panic.payload() == Panic::Payload::literal ? "literal" : "formatted";
  } catch (...) {
  }
  return report;
}

void report_panic(std::exception_ptr failure) noexcept {
  try {
    const PanicReport report = describe_panic(std::move(failure));
    log::error("panic", "panic caught",
               {{"location", report.location}, {"payload_type", report.payload_type}});
  } catch (...) {
    // Reporting must never raise a second failure at a boundary.
  }
}

}  // namespace qm::runtime
