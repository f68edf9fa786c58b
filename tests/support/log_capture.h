#pragma once
// Records every log event that passes the filter while it is alive, with its formatted line.
//
//   qm::test::LogCapture cap;
//   cap.set_filter("debug");                 // or "net=error,parse=trace"; restored at destruction
//   run_the_code();
//   const auto* e = cap.find("network error");
//   ASSERT_NE(e, nullptr);
//   EXPECT_EQ(e->field("code"), "net.timeout");
//
// Events from every thread are recorded. Thread-safe; the accessors return copies or pointers that
// stay valid until `clear` or destruction.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/filter.h"
#include "log/log.h"
#include "log/sink.h"

namespace qm::test {

struct CapturedField {
  std::string name;
  std::string value;       // the value's text: a string as given (unquoted, unescaped), numbers bare
  bool is_string = false;  // a plain string (quoted in the line), as opposed to Display or a number
};

struct CapturedEvent {
  qm::log::Level level;
  std::string target;
  std::string message;
  std::vector<CapturedField> fields;  // in call order, "log." names included
  std::string line;                   // as the file gets it, final line feed included

  // The first field of that name, or nothing.
  const CapturedField* find_field(std::string_view name) const;
  // The first field's value text, or nothing.
  std::optional<std::string> field(std::string_view name) const;
  bool has_field(std::string_view name) const { return find_field(name) != nullptr; }
};

class LogCapture final : public qm::log::Sink {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Sets the process-wide filter from directives for this capture's life (the previous one comes
  // back at destruction). Fails the current test on directives that do not parse.
  void set_filter(std::string_view directives);

  std::vector<CapturedEvent> events() const;
  std::size_t size() const;
  void clear();

  // First event whose message equals `message` (and whose target equals `target`, when given).
  const CapturedEvent* find(std::string_view message) const;
  const CapturedEvent* find(std::string_view message, std::string_view target) const;
  // Every event whose message equals `message`.
  std::vector<CapturedEvent> find_all(std::string_view message) const;
  std::size_t count(std::string_view message) const;
  // Every event of `target`.
  std::vector<CapturedEvent> for_target(std::string_view target) const;
  // Events whose message starts with `prefix` (e.g. "[PERF] ").
  std::vector<CapturedEvent> with_prefix(std::string_view prefix) const;
  // Every formatted line, in order.
  std::vector<std::string> lines() const;
  // Whether any formatted line contains `text`.
  bool any_line_contains(std::string_view text) const;

  void consume(const qm::log::Event& event, std::string_view line) override;

 private:
  mutable std::mutex mu_;
  std::deque<CapturedEvent> events_;  // a deque keeps pointers from `find` valid while events arrive
  std::optional<qm::log::Filter> saved_filter_;
};

}  // namespace qm::test
