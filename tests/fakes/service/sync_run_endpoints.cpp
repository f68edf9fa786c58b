/*
 * Stores sync run records and chat summaries per account and serves them back, with control routes
 * to seed and inspect them. All handlers and the returned reset function share one `SyncRunState`
 * through a `shared_ptr`, and each takes its mutex before touching it. Data handlers first resolve
 * the bearer token to an e-mail, which is then the key for every lookup. Posted runs stay as text
 * and are spliced into replies unparsed, so a client reads back exactly what it sent.
 */
#include "fakes/service/sync_run_endpoints.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/service/auth_endpoints.h"
#include "json/reader.h"
#include "json/writer.h"
#include "time/rfc3339.h"

namespace qm::fake {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kFakeRunListDefault = 50;

// A run's text beside the two values taken from it for lookup and sorting, so listing runs never
// parses the text again.
struct StoredRun {
  std::string run_id;
  std::string text;         // as received
  std::string finished_at;  // "" when missing
};

// `mu` guards every other member. `store` does not lock, so its callers must already hold `mu`.
struct SyncRunState {
  std::mutex mu;
  std::map<std::string, std::vector<StoredRun>> runs;  // by e-mail, in storing order
  std::map<std::tuple<std::string, std::string, std::string>, Json> summaries;  // (e-mail, source, chatRef)
  std::uint64_t next_key = 1;

  void store(const std::string& email, StoredRun run) {
    auto& list = runs[email];
    const auto it = std::find_if(list.begin(), list.end(), [&](const StoredRun& r) { return r.run_id == run.run_id; });
    // A repeated run id is replaced in place and keeps its position in storing order.
    if (it != list.end()) {
      *it = std::move(run);
    } else {
      list.push_back(std::move(run));
    }
  }
};

// Works for any JSON value: `contains` is false on a non-object, so such an element also gets a
// made-up key. Two elements without ids become _unkeyed_1 and _unkeyed_2 and so do not replace
// each other. The caller holds `mu`, since `next_key` changes here.
StoredRun stored_run(const Json& record, std::string text, std::uint64_t& next_key) {
  StoredRun run{.run_id = {}, .text = std::move(text), .finished_at = {}};
  if (record.contains("runId") && record["runId"].is_string()) {
    run.run_id = record["runId"].get<std::string>();
  } else {
    run.run_id = "_unkeyed_" + std::to_string(next_key++);
  }
  if (record.contains("finishedAt") && record["finishedAt"].is_string()) run.finished_at = record["finishedAt"];
  return run;
}

// Compares instants rather than text: 12:00:00+02:00 is 10:00:00Z and so ranks as older than
// 11:00:00Z on the same day. An unreadable or missing time gets the smallest value, which puts it
// last in the descending sort.
std::pair<std::int64_t, std::uint32_t> finish_order(const StoredRun& r) {
  const auto reading = time::read_rfc3339(r.finished_at);
  if (!reading) return {std::numeric_limits<std::int64_t>::min(), 0};
  return {reading->seconds, reading->nanos};
}

// On nullopt the 400 reply is already written, so the caller just returns.
std::optional<Json> control_object(const httplib::Request& req, httplib::Response& res) {
  auto parsed = json::parse_strict(req.body);
  if (!parsed || !parsed->is_object()) {
    reply_detail(res, 400, "body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::string default_summary() {
  return R"({"ranges":[],"totals":{"imessage":{"messages":0,"media":0},"whatsapp":{"messages":0,"media":0}}})";
}

}  // namespace

std::function<void()> register_sync_run_endpoints(Router& router, ServiceState& state) {
  auto runs = std::make_shared<SyncRunState>();

  router.post("sync-runs", [&state, runs](const httplib::Request& req, httplib::Response& res) {
    const auto email = authorized_email(state, req, res);
    if (!email) return;
    auto record = json::parse_strict(req.body);
    if (!record || !record->is_object() || !record->contains("runId") || !(*record)["runId"].is_string()) {
      return reply_detail(res, 422, "body must be a run record with a string runId");
    }
    std::lock_guard lock(runs->mu);
    auto run = stored_run(*record, req.body, runs->next_key);
    // Copied before `run` is moved into the store, because the reply still needs it.
    const std::string run_id = run.run_id;
    runs->store(*email, std::move(run));
    reply_json(res, 201, Json{{"runId", run_id}});
  });

  router.get("sync-runs", [&state, runs](const httplib::Request& req, httplib::Response& res) {
    const auto email = authorized_email(state, req, res);
    if (!email) return;
    std::uint64_t limit = kFakeRunListDefault;
    if (req.has_param("limit")) {
      try {
        limit = std::stoull(req.get_param_value("limit"));
      } catch (...) {
        return reply_detail(res, 422, "limit must be a non-negative integer");
      }
    }
    // The list is copied out so that sorting and building the reply happen without the lock.
    std::vector<StoredRun> list;
    {
      std::lock_guard lock(runs->mu);
      if (const auto it = runs->runs.find(*email); it != runs->runs.end()) list = it->second;
    }
    // The sort is stable, so runs that finished at the same instant stay in storing order.
    std::stable_sort(list.begin(), list.end(),
                     [](const StoredRun& a, const StoredRun& b) { return finish_order(a) > finish_order(b); });
    // Joined by hand, since parsing and dumping could change the stored bytes. Two runs with
    // limit=1 give only the newer one; limit=0 gives an empty array.
    std::string body = R"({"runs":[)";
    for (std::size_t i = 0; i < list.size() && i < limit; ++i) {
      if (i > 0) body += ',';
      body += list[i].text;
    }
    body += R"(],"nextCursor":null})";
    res.status = 200;
    res.set_content(body, "application/json");
  });

  router.get("sync-summary", [&state, runs](const httplib::Request& req, httplib::Response& res) {
    const auto email = authorized_email(state, req, res);
    if (!email) return;
    // A missing query parameter reads as an empty string, so the lookup then uses "" for that part
    // of the key.
    const auto key = std::make_tuple(*email, req.get_param_value("source"), req.get_param_value("chatRef"));
    std::string body;
    {
      std::lock_guard lock(runs->mu);
      const auto it = runs->summaries.find(key);
      body = it != runs->summaries.end() ? json::dump_compact(it->second) : default_summary();
    }
    res.status = 200;
    res.set_content(body, "application/json");
  });

  router.control("POST", "sync-runs", [runs](const httplib::Request& req, httplib::Response& res) {
    const auto body = control_object(req, res);
    if (!body) return;
    if (!body->contains("email") || !(*body)["email"].is_string() || !body->contains("runs") ||
        !(*body)["runs"].is_array()) {
      return reply_detail(res, 400, R"(expected {"email": "...", "runs": [...]})");
    }
    // One lock spans the loop, so a reader sees either none or all of the seeded runs.
    std::lock_guard lock(runs->mu);
    for (const auto& record : (*body)["runs"]) {
      runs->store((*body)["email"].get<std::string>(), stored_run(record, json::dump_compact(record), runs->next_key));
    }
    reply_json(res, 200, Json{{"ok", true}});
  });
  router.control("GET", "sync-runs", [runs](const httplib::Request&, httplib::Response& res) {
    Json out = Json::object();
    std::lock_guard lock(runs->mu);
    for (const auto& [email, list] : runs->runs) {
      Json texts = Json::array();
      // Each run goes out as a JSON string holding its text, not as a nested object, so tests can
      // compare the exact bytes.
      for (const auto& r : list) texts.push_back(r.text);
      out[email] = std::move(texts);
    }
    reply_json(res, 200, out);
  });
  router.control("POST", "sync-summary", [runs](const httplib::Request& req, httplib::Response& res) {
    const auto body = control_object(req, res);
    if (!body) return;
    for (const char* key : {"email", "source", "chatRef"}) {
      if (!body->contains(key) || !(*body)[key].is_string()) {
        return reply_detail(res, 400, R"(expected {"email","source","chatRef": strings, "summary": ...})");
      }
    }
    if (!body->contains("summary")) return reply_detail(res, 400, "missing summary");
    std::lock_guard lock(runs->mu);
    // A second summary for the same e-mail, source and chat replaces the first.
    runs->summaries[std::make_tuple((*body)["email"].get<std::string>(), (*body)["source"].get<std::string>(),
                                    (*body)["chatRef"].get<std::string>())] = (*body)["summary"];
    reply_json(res, 200, Json{{"ok", true}});
  });

  return [runs] {
    std::lock_guard lock(runs->mu);
    runs->runs.clear();
    runs->summaries.clear();
    // Made-up keys start over, so each test sees the same ones.
    runs->next_key = 1;
  };
}

}  // namespace qm::fake
