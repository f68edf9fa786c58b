#pragma once
// A whole-program sync world for black-box tests: a backup written by gen_backup's whole-backup mode,
// the stand-in service with one account, `quillmere --headless` in fresh folders (TZ=UTC by default,
// memory credential store) signed in to it, and what the service then holds compared with what the
// generator says a full forward sync stores.
//
//   HeadlessSyncWorld world({"--seed", "5", "--imessages", "60"});
//   world.fresh();  world.start();
//   auto answer = world.sync();               // sync_all_sources over all four sources
//   EXPECT_EQ(world.record_mismatch(), "");
//
// The programs are those of the test's build tree. Not thread-safe; one object per test.

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_service.h"
#include "support/program.h"
#include "support/temp_folder.h"

namespace qm::test {

inline constexpr const char* kHeadlessSyncEmail = "e2e@example.test";
inline constexpr const char* kHeadlessSyncPassword = "e2e-Secret-pw-7731";

std::filesystem::path gen_backup_program();
nlohmann::ordered_json read_json_file(const std::filesystem::path& file);

// `account`'s message lists cut down to the fields `expected` names, so a comparison is over what the
// generator knows (chat, id, text, direction, time) and not the sender names the run resolves.
nlohmann::ordered_json projected_records(const nlohmann::ordered_json& account, const nlohmann::ordered_json& expected);
// `expected.json` without its `never` part.
nlohmann::ordered_json expected_records(const nlohmann::ordered_json& expected);

// Staged copies of the backup's databases left in the program's temp folder.
std::vector<std::string> staged_copy_leftovers(const ProgramFolders& folders);

class HeadlessSyncWorld {
 public:
  // Writes the backup (`gen_args` after --out).
  explicit HeadlessSyncWorld(std::vector<std::string> gen_args);
  ~HeadlessSyncWorld();
  HeadlessSyncWorld(const HeadlessSyncWorld&) = delete;
  HeadlessSyncWorld& operator=(const HeadlessSyncWorld&) = delete;

  bool generated() const { return expected_.is_object(); }
  const nlohmann::ordered_json& expected() const { return expected_; }
  std::filesystem::path backup() const { return gen_.path() / "backup"; }

  // A new stand-in and new program folders (with the Mac database in the home folder).
  void fresh();
  // Starts the program (ending a running one) and signs in; false (after a test failure) otherwise.
  bool start(const std::string& tz = "UTC");
  ProgramOutcome end_program();
  // SIGKILL, then reaped.
  void kill_program();
  bool running() const { return program_ != nullptr; }

  nlohmann::ordered_json request(std::string_view cmd, const nlohmann::ordered_json& args);
  static nlohmann::ordered_json sync_args(const std::filesystem::path& backup, std::string_view mode);
  nlohmann::ordered_json sync(std::string_view mode = "forward");
  // Sends the sync request without reading its answer (for a kill while it runs).
  void send_sync(std::string_view mode = "forward");
  // Whether a POST to `path` (below the base path) has reached the stand-in within `bound`.
  bool wait_for_request(const std::string& path, std::chrono::milliseconds bound = std::chrono::seconds(120));

  FakeService& service() { return *service_; }
  ProgramFolders& folders() { return *folders_; }
  BridgeSession& session() { return *session_; }
  RunningProgram& program() { return *program_; }

  nlohmann::ordered_json account_records();
  // "" when the service holds exactly what the generator says; else what differs, in words.
  std::string record_mismatch();
  // Windows still "in_progress" on the service, one "source|chat|from|to" each.
  std::vector<std::string> windows_in_progress();
  // The sources of `answer` that did not succeed, "source: error" each.
  static std::vector<std::string> failed_sources(const nlohmann::ordered_json& answer);
  // Staged copies of the backup's databases left in the program's temp folder.
  std::vector<std::string> temp_leftovers() const;
  // `PRAGMA integrity_check` of the cache database ("ok" when sound or absent).
  std::string cache_integrity() const;

  // Requests, events, answers and output so far.
  const std::string& transcript() const { return transcript_; }

 private:
  void place_mac_db();

  ScratchDir gen_;
  nlohmann::ordered_json expected_;
  std::unique_ptr<ProgramFolders> folders_;
  std::optional<FakeService> service_;
  std::unique_ptr<RunningProgram> program_;
  std::unique_ptr<BridgeSession> session_;
  std::string transcript_;
};

}  // namespace qm::test
