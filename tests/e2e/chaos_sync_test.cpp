// A seeded sync of the whole program under random SIGKILLs and random fault schedules against the
// stand-in, each followed by one clean sync, compared with a clean reference run: the same records,
// every window complete, every chat signalled, nothing left owed, a sound cache database and a clean
// temp folder. QM_CHAOS_ROUNDS=N runs N rounds of each kind (default 10), QM_CHAOS_SEED another seed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_sync.h"
#include "support/sql_helpers.h"

namespace qm::test {
namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kChaosBackup{"--seed", "31", "--imessages", "80", "--chats", "4", "--attachments", "3",
                                            "--whatsapp", "40", "--wa-chats", "3", "--wa-media", "2", "--photos", "2",
                                            "--mac", "12", "--mac-shared", "3"};

struct ChaosFaultKind {
  const char* name;
  ordered_json fault;
};

// Every fault kind a schedule draws from.
const std::vector<ChaosFaultKind>& chaos_fault_kinds() {
  static const std::vector<ChaosFaultKind> kinds{
      {"500", {{"status", 500}, {"body", {{"detail", "internal error"}}}}},
      {"502", {{"status", 502}, {"body", "<html>bad gateway</html>"}, {"content_type", "text/html"}}},
      {"503", {{"status", 503}, {"body", {{"detail", "unavailable"}}}}},
      {"503 Retry-After", {{"status", 503}, {"headers", {{"Retry-After", "1"}}}, {"body", {{"detail", "later"}}}}},
      {"429", {{"status", 429}, {"body", {{"detail", "slow down"}}}}},
      {"429 Retry-After", {{"status", 429}, {"headers", {{"Retry-After", "1"}}}, {"body", {{"detail", "slow down"}}}}},
      {"401", {{"status", 401}, {"body", {{"detail", "Token expired"}}}}},
      {"dropped", {{"reset", true}}},
      {"slow", {{"delay_ms", 2000}}},
      {"200 cut short", {{"status", 200}, {"body", "{\"stored\":"}}},
      {"200 stored none", {{"status", 200}, {"body", {{"stored", 0}}}}},
      {"200 not JSON", {{"status", 200}, {"body", "<html>ok</html>"}, {"content_type", "text/html"}}},
  };
  return kinds;
}

struct ChaosEndpoint {
  const char* key;   // the stand-in's fault key
  const char* path;  // what its requests start with, below the base path
};

// The endpoints a forward sync of all four sources calls (sign-in excluded: every round needs it).
const std::vector<ChaosEndpoint>& chaos_endpoints() {
  static const std::vector<ChaosEndpoint> endpoints{
      {"GET users/profile", "/users/profile"},
      {"POST v2/users/refresh", "/v2/users/refresh"},
      {"GET imessages/sync-state", "/imessages/sync-state"},
      {"POST imessages/store/windows", "/imessages/store/windows"},
      {"POST imessages/media_upload/windows", "/imessages/media_upload/windows"},
      {"POST imessages/chats/(.+)/sync-complete", "/imessages/chats/"},
      {"GET whatsapp/sync-state", "/whatsapp/sync-state"},
      {"POST whatsapp/store", "/whatsapp/store"},
      {"POST whatsapp/media_upload", "/whatsapp/media_upload"},
      {"POST whatsapp/chats/(.+)/sync-complete", "/whatsapp/chats/"},
      {"GET gallery/sync-state", "/gallery/sync-state"},
      {"GET data-sources/status", "/data-sources/status"},
      {"POST gallery/upload", "/gallery/upload"},
      {"POST gallery/upload_with_status", "/gallery/upload_with_status"},
      {"POST sync-runs", "/sync-runs"},
  };
  return endpoints;
}

int chaos_env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// What a clean run leaves, in the parts every later run must match.
struct ChaosOutcome {
  ordered_json stored;      // messages, attachments, media and photos
  std::set<std::string> windowed_chats;  // "source|chat" of every window
  ordered_json chats_complete;
};

ChaosOutcome chaos_outcome(const ordered_json& account) {
  ChaosOutcome out;
  out.stored = {{"imessage", account["imessage"]}, {"whatsapp", account["whatsapp"]}, {"gallery", account["gallery"]}};
  for (const auto& w : account["windows"]) {
    out.windowed_chats.insert(w.value("source", "") + "|" + w.value("chat_ref", ""));
  }
  out.chats_complete = account["chats_complete"];
  return out;
}

class ChaosSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.generated());
    rounds_ = chaos_env_int("QM_CHAOS_ROUNDS", 10);
    seed_ = static_cast<unsigned>(chaos_env_int("QM_CHAOS_SEED", 20261217));
    rng_.seed(seed_ + static_cast<unsigned>(std::hash<std::string>{}(
                          ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name())));
    // The reference: one clean run, timed, so kills can fall anywhere in a run.
    world_.fresh();
    ASSERT_TRUE(world_.start());
    const auto begin = Clock::now();
    const auto answer = world_.sync();
    run_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    ASSERT_EQ(HeadlessSyncWorld::failed_sources(answer), std::vector<std::string>{});
    ASSERT_EQ(world_.record_mismatch(), "");
    ASSERT_EQ(world_.windows_in_progress(), std::vector<std::string>{});
    reference_ = chaos_outcome(world_.account_records());
    world_.end_program();
  }

  void TearDown() override {
    if (world_.running()) world_.end_program();
    std::ofstream("Testing/Temporary/" +
                      std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                      ".transcript",
                  std::ios::trunc)
        << world_.transcript();
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // A new stand-in state and new program folders.
  void fresh_round() {
    world_.fresh();
    schedule_.clear();
  }

  // `skip` requests of `endpoint` served normally, then `fault`.
  void push(const ChaosEndpoint& endpoint, int skip, ordered_json fault, const std::string& what) {
    ordered_json faults = ordered_json::array();
    if (skip > 0) faults.push_back({{"delay_ms", 1}, {"times", skip}});
    faults.push_back(std::move(fault));
    ASSERT_TRUE(world_.service().push_faults(endpoint.key, faults));
    schedule_ += std::string(endpoint.key) + " after " + std::to_string(skip) + ": " + what + "; ";
  }

  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& e : world_.service().requests()) {
      if (world_.service().relative_path(e).starts_with(path)) ++n;
    }
    return n;
  }

  // Starts a sync and kills the program: when `held` has taken `count` requests, or after `ms`.
  void sync_and_kill(const ChaosEndpoint* held, std::size_t count, int ms) {
    ASSERT_TRUE(world_.start());
    world_.send_sync();
    const auto until = Clock::now() + std::chrono::milliseconds(held != nullptr ? 2 * run_ms_ + 2000 : ms);
    while (Clock::now() < until) {
      if (held != nullptr && requests_to(held->path) >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    world_.kill_program();
  }

  // A new launch and one clean sync (a faulted run may have signed out), then the service and the program's folders are checked against the reference.
  void clean_sync_matches_reference() {
    ASSERT_TRUE(world_.service().control("DELETE", "faults").status == 200);
    ASSERT_TRUE(world_.start());
    EXPECT_EQ(HeadlessSyncWorld::failed_sources(world_.sync()), std::vector<std::string>{});
    const ChaosOutcome got = chaos_outcome(world_.account_records());
    EXPECT_TRUE(got.stored == reference_.stored) << world_.record_mismatch();
    EXPECT_EQ(world_.windows_in_progress(), std::vector<std::string>{});
    EXPECT_EQ(got.windowed_chats, reference_.windowed_chats);
    EXPECT_EQ(got.chats_complete.dump(), reference_.chats_complete.dump());
    world_.end_program();
    EXPECT_EQ(query_int(world_.folders().cache_db(), "SELECT COUNT(*) FROM owed_completions"), 0);
    EXPECT_EQ(world_.cache_integrity(), "ok");
    EXPECT_EQ(world_.temp_leftovers(), std::vector<std::string>{});
  }

  std::string trace() const { return "seed " + std::to_string(seed_) + ": " + schedule_; }

  HeadlessSyncWorld world_{kChaosBackup};
  int rounds_ = 10;
  unsigned seed_ = 0;
  std::mt19937 rng_;
  long run_ms_ = 0;
  ChaosOutcome reference_;
  std::string schedule_;
};

class ChaosKills : public ChaosSync {};
class ChaosFaults : public ChaosSync {};

TEST_F(ChaosKills, AnyKillThenOneCleanSyncLeavesTheReference) {
  const auto& endpoints = chaos_endpoints();
  for (int round = 0; round < rounds_; ++round) {
    fresh_round();
    // Half the kills hold a call of the run until the kill, the others fall at a random time; a third
    // of them are followed by a second kill of the next launch.
    if (pick(0, 1) == 0) {
      const auto& endpoint = endpoints[static_cast<std::size_t>(pick(0, static_cast<int>(endpoints.size()) - 1))];
      const int skip = pick(0, 2);
      push(endpoint, skip, {{"delay_ms", 600000}}, "held, killed");
      SCOPED_TRACE(trace());
      sync_and_kill(&endpoint, static_cast<std::size_t>(skip) + 1, 0);
    } else {
      const int ms = pick(0, static_cast<int>(run_ms_));
      schedule_ += "killed after " + std::to_string(ms) + " ms; ";
      SCOPED_TRACE(trace());
      sync_and_kill(nullptr, 0, ms);
    }
    if (pick(0, 2) == 0) {
      const int ms = pick(0, static_cast<int>(run_ms_));
      schedule_ += "relaunch killed after " + std::to_string(ms) + " ms; ";
      ASSERT_TRUE(world_.service().control("DELETE", "faults").status == 200);
      sync_and_kill(nullptr, 0, ms);
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", " + trace());
    clean_sync_matches_reference();
    if (HasFailure()) return;
  }
}

TEST_F(ChaosFaults, AnyFaultScheduleThenOneCleanSyncLeavesTheReference) {
  const auto& endpoints = chaos_endpoints();
  const auto& kinds = chaos_fault_kinds();
  for (int round = 0; round < rounds_; ++round) {
    fresh_round();
    const int entries = pick(1, 3);
    for (int i = 0; i < entries; ++i) {
      const auto& endpoint = endpoints[static_cast<std::size_t>(pick(0, static_cast<int>(endpoints.size()) - 1))];
      const auto& kind = kinds[static_cast<std::size_t>(pick(0, static_cast<int>(kinds.size()) - 1))];
      ordered_json fault = kind.fault;
      const int times = pick(1, 4);
      fault["times"] = times;
      push(endpoint, pick(0, 2), fault, std::string(kind.name) + " x" + std::to_string(times));
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", " + trace());
    ASSERT_TRUE(world_.start());
    const ordered_json faulted = world_.sync();
    ASSERT_TRUE(faulted.contains("ok")) << faulted.dump();
    clean_sync_matches_reference();
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace qm::test
