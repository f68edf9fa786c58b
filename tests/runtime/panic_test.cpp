/*
 * Checks how a failure thrown inside a pool job becomes an error for the caller and one log event
 * on the "panic" target. Two tests spawn a throwing job, take the Result from its task and then
 * read the captured log; the table test calls describe_panic directly. Marker texts in the thrown
 * messages let the tests see that this wording does not reach the log.
 */
#include "runtime/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/elastic_pool.h"
#include "runtime_fixture.h"
#include "support/log_capture.h"

namespace qm::runtime {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The string fields of an event, in order.
Fields string_fields(const test::CapturedEvent& e) {
  // Leaves out fields that are not strings, so the comparisons below cover the names, values and
  // order of the string ones alone.
  Fields out;
  for (const auto& f : e.fields) {
    if (f.is_string) out.emplace_back(f.name, f.value);
  }
  return out;
}

TEST_F(Runtime, PanicInAJobIsReportedWithoutItsMessage) {
  test::LogCapture capture;
  ElasticPool pool(PoolOptions{.name = "qm-test", .core_threads = 1, .max_threads = 1});
  // The panic must stay on the very next line, since the reported location is compared with this
  // number.
  const int panic_line = __LINE__ + 1;
  auto task = pool.spawn([]() -> error::Result<int> { QM_PANIC("marker-7f3a"); });
  const error::Result<int> out = task.get();

  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, error::ErrorKind::Internal);
  EXPECT_EQ(out.error().code, "internal.unspecified");
  EXPECT_EQ(out.error().message.find("marker-7f3a"), std::string::npos);

  EXPECT_FALSE(capture.any_line_contains("marker-7f3a"));
  const auto reports = capture.for_target("panic");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].level, log::Level::error);
  EXPECT_EQ(reports[0].message, "panic caught");
  EXPECT_EQ(string_fields(reports[0]),
            (Fields{{"location", "tests/runtime/panic_test.cpp:" + std::to_string(panic_line)}, {"payload_type", "literal"}}));
}

TEST_F(Runtime, PanicPayloadTypes) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::string location;
    std::string_view payload_type;
  };
  const std::string here = "tests/runtime/panic_test.cpp:";
  // An array filled at run time as far as the type tells, so it is expected to count as formatted
  // although its text is fixed here.
  char buffer[] = "built in a buffer";
  // Two lines down is the "literal" row, and the next two rows expect this number plus 1 and plus
  // 2. Keep each of them on one line and in this order.
  const int line = __LINE__ + 2;
  const Case cases[] = {
      {"literal", std::make_exception_ptr(Panic("constant")), here + std::to_string(line), "literal"},
      {"formatted", std::make_exception_ptr(Panic(std::string("built ") + "text")), here + std::to_string(line + 1), "formatted"},
      {"buffer", std::make_exception_ptr(Panic(buffer)), here + std::to_string(line + 2), "formatted"},
      {"std exception", std::make_exception_ptr(std::runtime_error("secret")), "<unknown>", "other"},
      {"not an exception", std::make_exception_ptr(17), "<unknown>", "other"},
      {"nothing", nullptr, "<unknown>", "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A thrown value that is not a Panic, and a null pointer, carry no location, hence "<unknown>"
    // and "other".
    const PanicReport report = describe_panic(c.failure);
    EXPECT_EQ(report.location, c.location);
    EXPECT_EQ(report.payload_type, c.payload_type);
  }
}

TEST_F(Runtime, PanicOutcomeOfPlainJobs) {
  test::LogCapture capture;
  ElasticPool pool(PoolOptions{.name = "qm-test", .core_threads = 1, .max_threads = 1});
  // An ordinary exception from a job without a return value takes the same road as a panic and
  // still arrives as an error in the Result.
  const error::Result<void> out = pool.spawn([] { throw std::runtime_error("secret-c91d"); }).get();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, "internal.unspecified");
  EXPECT_FALSE(capture.any_line_contains("secret-c91d"));
  const auto reports = capture.for_target("panic");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(string_fields(reports[0]), (Fields{{"location", "<unknown>"}, {"payload_type", "other"}}));
  // The pool's thread survives the failure.
  EXPECT_EQ(pool.spawn([] { return 3; }).get(), 3);
}

}  // namespace
}  // namespace qm::runtime
