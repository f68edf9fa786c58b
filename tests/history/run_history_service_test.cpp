/*
 * Exercises the run history service end to end: records go into a real database file, the service
 * sends them to a test HTTP service, and the tests then check the recorded requests, the row left
 * behind, the returned error and the log lines. Server answers are steered by queueing faults
 * before a call; without a fault the request is served normally. A row has three outcomes here:
 * gone once the server confirms it, rejected when the payload is refused, pending when it must be
 * sent again. Later tests cover the token refresh after a 401, the order and stopping rules of a
 * flush, and the limit and decoding of a fetch.
 */
#include "history/run_history_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/run_history_fixtures.h"
#include "support/service_fixture.h"
#include "support/sql_helpers.h"

namespace qm::history_test {
namespace {

namespace fs = std::filesystem;

using history::SyncRunRecord;
using nlohmann::ordered_json;

class RunHistoryService : public test::ServiceTest {
 protected:
  // The base SetUp must run first, since it prepares the session that is then edited. The user id
  // "u1" matches the default owner in insert() and the argument the tests give to flush_pending(),
  // so a flush is stopped only where a test changes the id.
  void SetUp() override {
    ServiceTest::SetUp();
    session_->write([](std::optional<auth::TokenSession>& s) { s->user_id = "u1"; });
    auto store = history::RunHistoryStore::open(db().string());
    ASSERT_TRUE(store) << store.error().display();
    store_ = std::make_unique<history::RunHistoryStore>(std::move(*store));
  }

  fs::path db() const { return scratch_.path() / "quillmere.db"; }
  // Builds a new service on each call from the fixture's shared store, client and session, so
  // state carried between calls lives in those and not in the service. An empty base means the
  // test service's own address.
  history::RunHistoryService service(std::string base = "") const {
    return history::RunHistoryService{.store = *store_,
                             .client = http_,
                             .base_url = base.empty() ? service_.base_url() : base,
                             .auth = auth_,
                             .session = session_};
  }
  // Uses EXPECT_TRUE because the ASSERT macros return without a value and so can't be used in a
  // function that returns the record.
  SyncRunRecord insert(const char* id, const char* finished, const char* user = "u1") {
    auto rec = test::run_record(id, finished);
    EXPECT_TRUE(store_->insert(user, rec));
    return rec;
  }
  std::vector<ordered_json> posts() { return requests_to("/sync-runs", "POST"); }
  // Keeps the order in which the requests were recorded, which the flush tests compare. A body
  // without runId gives an empty string, so it shows up as a mismatch.
  std::vector<std::string> posted_ids() {
    std::vector<std::string> ids;
    for (const auto& p : posts()) ids.push_back(p["body"].value("runId", ""));
    return ids;
  }
  // Reads the row with its own SQL query on the database file, not through the store, so it checks
  // what was really written. "gone" stands for no row found.
  std::string status_of(const std::string& run_id) {
    return test::query_text(db(), "SELECT push_status FROM sync_runs WHERE run_id = '" + run_id + "'").value_or("gone");
  }

  std::unique_ptr<history::RunHistoryStore> store_;
};

TEST_F(RunHistoryService, PushSendsTheRecordTextAndSettlesItsRowByStatus) {
  struct Case {
    const char* name;
    ordered_json fault;  // null: served normally (201)
    const char* row;     // the row afterwards
    const char* code;    // empty: success
    const char* log;
  };
  // Longer than the 256 characters of the body that the 503 error message keeps, so the cut can be
  // seen.
  const std::string long_body(1000, 'x');
  // The order matters: the loop numbers the runs r1, r2 and so on by position, and some bodies
  // name those ids. The second case must answer r2 to count as confirmed, and the seventh answers
  // r1 while r7 was sent. A new case belongs at the end, or the ids in the bodies must shift too.
  const Case cases[] = {
      {"accepted", nullptr, "gone", "", "run-history: run pushed"},
      {"200", {{"status", 200}, {"body", R"({"runId":"r2"})"}}, "gone", "", "run-history: run pushed"},
      // A 2xx that does not name the run confirms nothing: the row waits for the next flush.
      {"200 {}", {{"status", 200}, {"body", "{}"}}, "pending", "net.unspecified",
       "run-history: answer did not confirm the run — row stays pending"},
      {"200 empty", {{"status", 200}, {"body", ""}}, "pending", "net.unspecified", ""},
      {"201 html", {{"status", 201}, {"body", "<html>Created</html>"}}, "pending", "net.unspecified", ""},
      {"201 cut short", {{"status", 201}, {"body", R"({"runId":"r6)"}}, "pending", "net.unspecified", ""},
      {"201 another run", {{"status", 201}, {"body", R"({"runId":"r1"})"}}, "pending", "net.unspecified", ""},
      {"422", {{"status", 422}, {"body", "bad record"}}, "rejected", "",
       "run-history: server rejected payload — marking rejected (will not retry)"},
      {"400", {{"status", 400}, {"body", "bad"}}, "rejected", "",
       "run-history: server rejected payload — marking rejected (will not retry)"},
      {"503", {{"status", 503}, {"body", long_body}}, "pending", "net.http_5xx", ""},
      {"404", {{"status", 404}, {"body", ""}}, "pending", "net.http_404", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r" + std::to_string(++n);
    const auto rec = insert(id.c_str(), "2024-05-01T10:00:00Z");
    // Drops the earlier cases' requests so that the count of one below covers this push alone.
    ASSERT_TRUE(service_.clear_requests());
    if (!c.fault.is_null()) {
      ASSERT_TRUE(service_.push_fault("POST sync-runs", c.fault));
    }
    test::LogCapture cap;
    const auto pushed = service().push_run(rec);
    EXPECT_EQ(status_of(id), c.row);
    const auto sent = posts();
    // One request also shows that a 503 or an unconfirmed answer is not retried within push_run(),
    // and it guards the access to sent[0].
    ASSERT_EQ(sent.size(), 1u);
    const auto& req = sent[0];
    EXPECT_EQ(req["headers"].value("content-type", ""), "application/json");
    EXPECT_EQ(req["headers"].value("authorization", ""), "Bearer " + first_token_);
    // Compares the raw text, not parsed JSON, so key order and spacing must match as well.
    EXPECT_EQ(req["body_text"], history::record_text(rec));
    // An empty code includes 422 and 400: a refused payload is a settled outcome, so push_run()
    // reports success although the row becomes rejected.
    if (*c.code == '\0') {
      EXPECT_TRUE(pushed) << pushed.error().display();
    } else {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error().code, c.code);
    }
    if (*c.log != '\0') {
      EXPECT_NE(cap.find(c.log), nullptr);
    }
    if (std::string(c.name) == "422") {
      const auto* line = cap.find(c.log, history::kRunHistoryServiceTarget);
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(line->field("status"), "422");
      EXPECT_EQ(line->field("body"), "bad record");
      EXPECT_EQ(line->field("run_id"), id);
    }
    if (std::string(c.name) == "200 empty") {
      EXPECT_EQ(pushed.error().message,
                "The service did not confirm the sync run record: its answer was empty. It stays queued and is sent "
                "again after the next sync.");
      EXPECT_EQ(pushed.error().status, 200);
      EXPECT_EQ(pushed.error().endpoint, "sync-runs");
    }
    if (std::string(c.name) == "201 another run") {
      EXPECT_TRUE(pushed.error().message.find("its answer named another run (r1)") != std::string::npos)
          << pushed.error().message;
    }
    if (std::string(c.name) == "503") {
      EXPECT_EQ(pushed.error().message, "sync-runs POST HTTP 503: " + std::string(256, 'x'));
      EXPECT_EQ(pushed.error().status, 503);
      EXPECT_EQ(pushed.error().endpoint, "sync-runs");
    }
  }
}

TEST_F(RunHistoryService, A401IsMetOnceWithAForcedRefresh) {
  {
    SCOPED_TRACE("401 then 201");
    const auto rec = insert("a", "2024-05-01T10:00:00Z");
    ASSERT_TRUE(service_.push_fault("POST sync-runs", {{"status", 401}, {"body", R"({"detail":"Token expired"})"}}));
    test::LogCapture cap;
    ASSERT_TRUE(service().push_run(rec));
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    // The retry must carry a different token; sending the old one again would fail here even if
    // the server accepted it.
    EXPECT_NE(bearer(sent[0]), bearer(sent[1]));
    EXPECT_EQ(requests_to("/v2/users/refresh").size(), 1u);
    EXPECT_EQ(cap.count("run-history push got 401 — forcing token refresh for retry"), 1u);
    EXPECT_EQ(status_of("a"), "gone");
  }
  {
    SCOPED_TRACE("401 twice");
    sign_in_afresh();
    session_->write([](std::optional<auth::TokenSession>& s) { s->user_id = "u1"; });
    const auto rec = insert("b", "2024-05-01T10:00:00Z");
    // Two faults cover both the first attempt and its retry, so the second 401 becomes the final
    // error and the row stays pending.
    ASSERT_TRUE(service_.push_fault("POST sync-runs", {{"status", 401}, {"body", "no"}, {"times", 2}}));
    const auto pushed = service().push_run(rec);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "net.http_401");
    EXPECT_EQ(pushed.error().status, 401);
    EXPECT_EQ(pushed.error().endpoint, "sync-runs");
    EXPECT_TRUE(pushed.error().message.starts_with("sync-runs POST HTTP 401: ")) << pushed.error().message;
    // The first block's two posts are not in this count, so it depends on the request log having
    // started over with the new sign-in.
    EXPECT_EQ(posts().size(), 2u);
    EXPECT_EQ(status_of("b"), "pending");
  }
}

TEST_F(RunHistoryService, WithoutASessionNothingIsSent) {
  session_->clear();
  const auto rec = insert("a", "2024-05-01T10:00:00Z");
  const auto pushed = service().push_run(rec);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().code, "auth.no_session");
  EXPECT_EQ(pushed.error().message, "ensure_valid_token: No active session");
  // Looks at requests to every path, so a token refresh attempt would fail the test too.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(RunHistoryService, FlushPushesTheUsersPendingRowsOldestFirstAndStopsAtTheFirstFailure) {
  // Rows go in out of date order, so insertion order can't pass for oldest first. The rejected r0
  // and the other user's v1 both sort before r1 and would be sent first if the flush did not
  // filter them out.
  insert("r3", "2024-05-03T10:00:00Z");
  insert("r1", "2024-05-01T10:00:00Z");
  insert("r2", "2024-05-02T10:00:00Z");
  insert("r0", "2024-05-00T10:00:00Z");
  ASSERT_TRUE(store_->mark_rejected("r0"));
  insert("v1", "2024-04-01T10:00:00Z", "u2");
  // The first POST is served, the second fails.
  ASSERT_TRUE(service_.push_faults("POST sync-runs", ordered_json::array({{{"delay_ms", 1}}, {{"status", 500}}})));
  test::LogCapture cap;
  service().flush_pending("u1");
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"r1", "r2"}));
  const auto* info = cap.find("run-history: flushing pending runs");
  ASSERT_NE(info, nullptr);
  // Counts r1, r2 and r3, all rows due at the start, although only two are tried before the flush
  // stops.
  EXPECT_EQ(info->field("count"), "3");
  const auto* stop = cap.find("run-history: flush push failed — remaining rows stay pending");
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->field("run_id"), "r2");
  EXPECT_EQ(status_of("r1"), "gone");
  EXPECT_EQ(status_of("r2"), "pending");
  EXPECT_EQ(status_of("r3"), "pending");
  EXPECT_EQ(status_of("v1"), "pending");

  // A rejection counts as done: the flush goes on after it.
  ASSERT_TRUE(service_.clear_requests());
  ASSERT_TRUE(service_.push_faults("POST sync-runs", ordered_json::array({{{"status", 422}}})));
  service().flush_pending("u1");
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"r2", "r3"}));
  EXPECT_EQ(status_of("r2"), "rejected");
  EXPECT_EQ(status_of("r3"), "gone");

  // Nothing pending: no line, no request.
  ASSERT_TRUE(service_.clear_requests());
  // Without this, find() would still return the line from the first flush.
  cap.clear();
  service().flush_pending("u1");
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(cap.find("run-history: flushing pending runs"), nullptr);
}

TEST_F(RunHistoryService, AnotherAccountsSessionStopsTheFlushBeforeAnyPost) {
  insert("r1", "2024-05-01T10:00:00Z");
  session_->write([](std::optional<auth::TokenSession>& s) { s->user_id = "u2"; });
  test::LogCapture cap;
  service().flush_pending("u1");
  // Both entry points run before the checks, so the empty post list covers the direct push as well
  // as the flush.
  service().push_after_run(test::run_record("r1", "2024-05-01T10:00:00Z"), "u1");
  EXPECT_TRUE(posts().empty());
  const auto* line = cap.find("run-history: session user changed — flush stopped, remaining rows stay pending");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->field("run_id"), "r1");
  EXPECT_EQ(status_of("r1"), "pending");
}

TEST_F(RunHistoryService, PushAfterRunRetriesItsRecordInTheFlush) {
  const auto rec = insert("r1", "2024-05-01T10:00:00Z");
  ASSERT_TRUE(service_.push_fault("POST sync-runs", {{"status", 502}}));
  test::LogCapture cap;
  service("http://" + service_.base_url().substr(7) + "//").push_after_run(rec, "u1");
  // The single 502 hits the direct push; the flush that follows finds r1 still pending and sends
  // it again, this time with success.
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"r1", "r1"}));
  for (const auto& p : posts()) EXPECT_EQ(service_.relative_path(p), "/sync-runs");
  const auto* failed = cap.find("run-history: push failed — stays pending", history::kSyncCommandsTarget);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(status_of("r1"), "gone");
}

TEST_F(RunHistoryService, FetchAsksForAtMostAHundredAndDecodesStrictly) {
  ASSERT_TRUE(service_.add_sync_runs(kEmail, ordered_json::array({ordered_json::parse(test::run_record_text(
                                                  test::run_record("s1", "2024-05-01T10:00:00Z")))})));
  struct Case {
    std::uint64_t limit;
    const char* query;
    std::size_t runs;
  };
  // One run is stored, so limits 500 and 7 both return it. 500 is cut to 100, while 0 is sent as
  // it is and returns nothing.
  for (const Case c : {Case{500, "limit=100", 1}, Case{0, "limit=0", 0}, Case{7, "limit=7", 1}}) {
    ASSERT_TRUE(service_.clear_requests());
    auto fetched = service().fetch_runs(c.limit);
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_EQ(fetched->runs.size(), c.runs);
    const auto gets = requests_to("/sync-runs", "GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]["query"], c.query);
  }
  // The reader's reason reaches the "network error" line in its own words.
  const struct {
    const char* body;
    const char* reason;
  } bad_bodies[] = {
      {R"({"nextCursor":null})", "missing field `runs`"},
      {R"({"runs":[{"startedAt":"s","finishedAt":"f","mode":"m"}]})", "missing field `runId`"},
      {R"({"runs":null})", "invalid type for `runs`: null, expected an array"},
      {"{} x", "parse error at line 1, column 4"},
  };
  for (const auto& [body, reason] : bad_bodies) {
    ASSERT_TRUE(service_.push_fault("GET sync-runs", {{"status", 200}, {"body", body}}));
    test::LogCapture cap;
    auto fetched = service().fetch_runs(5);
    ASSERT_FALSE(fetched) << body;
    EXPECT_EQ(fetched.error().code, "net.unspecified") << body;
    EXPECT_TRUE(fetched.error().message.starts_with("sync-runs decode: ")) << fetched.error().message;
    // Unlike an unconfirmed push, which keeps its 200, a decoding error carries no status.
    EXPECT_FALSE(fetched.error().status.has_value());
    const auto* line = cap.find("network error");
    ASSERT_NE(line, nullptr) << body;
    EXPECT_NE(line->field("source_chain").value_or("").find(reason), std::string::npos) << body;
  }
  // An empty list is valid, and nextCursor may be absent.
  ASSERT_TRUE(service_.push_fault("GET sync-runs", {{"status", 200}, {"body", R"({"runs":[]})"}}));
  EXPECT_TRUE(service().fetch_runs(5));
}

}  // namespace
}  // namespace qm::history_test
