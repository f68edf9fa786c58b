#pragma once
// What the iMessage run tests start from: a device backup whose sms.db (Modern layout) holds three
// chats ("family", a group of style 43; "work"; "+15550003"), a message without a chat, texts of only
// white space and only U+FFFC, and attachments of every kind the runs meet (a JPEG with GPS tags, a
// PNG, a HEIC, a .mov, a PDF, and a JPEG whose blob is missing); plus rows of the cache database
// written through the stores themselves.
//
//   ImessageRunBackup backup;                                   // in a scratch folder
//   run(backup.folder());
//   const auto id = backup.append_message("family", "new", at(2023, 7, 1));   // placed again
//
// Failures fail the current test. Not thread-safe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/profile_record.h"
#include "backup/apple_time.h"
#include "state/app_state.h"
#include "support/backup_fixture.h"
#include "support/event_capture.h"
#include "support/fake_env.h"
#include "support/service_fixture.h"
#include "support/sms_db_builder.h"
#include "support/temp_folder.h"
#include "sync/message_run_steps.h"
#include "sync/sync_all.h"
#include "time/clock.h"

namespace qm::test {

class ImessageRunBackup {
 public:
  ImessageRunBackup();

  const std::filesystem::path& folder() const { return backup_.folder(); }
  BackupFixture& backup() { return backup_; }

  // A message from the chat's first member appended to the chat (the builder's rows plus one, placed
  // again), with `jpegs` JPEG attachments in the backup; its row id. Its GUID is "guid-<row id>".
  std::int64_t append_message(std::string_view chat_identifier, std::string text, backup::UtcDateTime date,
                              int jpegs = 0);

  // A later backup holds the JPEG this one lists but lacks (the photo of the direct chat's message).
  void supply_missing_photo();

  // The ids of the messages a run uploads, per conversation key, in row order.
  const std::map<std::string, std::vector<std::int64_t>>& uploadable() const { return uploadable_; }
  // The names the service receives for the files sent (extensions lower-cased): the JPEG, the HEIC
  // and the PNG.
  static std::vector<std::string> uploaded_files();

  static constexpr std::string_view kFamily = "family";
  static constexpr std::string_view kWork = "work";
  static constexpr std::string_view kDirect = "+15550003";
  static constexpr std::string_view kNoChatHandle = "+15550004";
  // Messages that show text: 6 of the 8 (one holds only white space, one only U+FFFC).
  static constexpr std::uint64_t kVisible = 6;
  // Attachments after staging: all but the .mov (videos are not listed); one is unresolved.
  static constexpr std::uint64_t kStaged = 5;

 private:
  void place();
  void add_attachment(const std::string& name, const std::string& contents, std::optional<std::string> mime,
                      std::int64_t message, bool blob = true);

  BackupFixture backup_;
  SmsDbBuilder builder_;
  std::map<std::string, std::int64_t, std::less<>> chats_;
  std::map<std::string, std::int64_t, std::less<>> first_member_;
  std::map<std::string, std::vector<std::int64_t>> uploadable_;
  std::string missing_photo_;  // its path in the media domain
};

// A queued attachment: its file staged in the retry folder, then the row written through
// `FailedStore` as 'failed' with `retry_count` (as 'pending' when `pending`).
void queue_failed_attachment(const std::filesystem::path& cache_db, std::int64_t attachment_id, std::int32_t retry_count,
                             bool pending = false);

// Ledger rows of `user_id` written through `GuidLedger::record_guid_ledger`.
struct LedgerSeed {
  std::string guid;
  std::string source;
  std::int64_t message_id = 0;
  std::int64_t total = 0;
  std::int64_t resolved = 0;
};
void seed_guid_ledger(const std::filesystem::path& cache_db, const std::string& user_id,
                      const std::vector<LedgerSeed>& rows);

// A seam that blocks until released, so a test can cancel a run while the seam runs.
class SeamGate {
 public:
  // Called by the seam: tells the test it is in, then waits for the release.
  void pass();

  // Runs `body` on another thread, cancels `token` once the seam is entered, waits for `body` to
  // return (the seam still blocked), then releases the seam and waits until it has left; `body`'s result.
  template <class F>
  auto cancel_inside(runtime::CancellationToken& token, F body) {
    auto running = std::async(std::launch::async, std::move(body));
    entered_.get_future().wait();
    token.cancel();
    auto result = running.get();
    release_.set_value();
    left_.get_future().wait();
    return result;
  }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::promise<void> left_;
};

// The runs against the stand-in service with the real stores: a signed-in user "user-1" wired into
// an `AppState` (profile service included), a cache database in the test's own folders, a manual
// clock as the environment's (retry waits take no time) and a ticker that never ticks.
class ImessageRunTest : public ServiceTest {
 protected:
  static constexpr const char* kUserId = "user-1";

  void SetUp() override;
  void TearDown() override;

  error::Result<sync::SourceResult> forward(const std::filesystem::path& backup,
                                            std::optional<std::vector<std::string>> chats = std::nullopt,
                                            std::optional<time::WideInstant> to = std::nullopt);
  error::Result<sync::SourceResult> backfill(const std::filesystem::path& backup,
                                             std::optional<std::vector<std::string>> chats = std::nullopt);
  // The run's inputs over the fixture's state.
  sync::MessageRunInputs inputs(const std::string& backup, std::optional<std::vector<std::string>> chats,
                                std::optional<time::WideInstant> to = std::nullopt) const;

  // The stand-in back to its seed state (stores, faults and sessions gone), signed in afresh.
  void restart_service();

  // The profile's "imessages" source with `extra_data` as given (read by the profile reader).
  void set_imessage_extra(const nlohmann::ordered_json& extra_data);

  // "METHOD /path?query" of every logged data request, oldest first.
  std::vector<std::string> request_lines();
  // The query part of a logged request's target ("" without one).
  static std::string query_of(const nlohmann::ordered_json& entry);
  std::vector<nlohmann::ordered_json> store_calls() { return requests_to("/imessages/store/windows", "POST"); }
  std::vector<nlohmann::ordered_json> media_calls() { return requests_to("/imessages/media_upload/windows", "POST"); }
  // Message ids the stand-in keeps per chat for the signed-in account, each with how often it arrived.
  std::map<std::string, std::map<std::int64_t, std::uint64_t>> stored_messages();
  std::int64_t run_in_progress() const;
  std::int64_t rows(std::string_view sql) const;

  // SQL on the cache database that must send the next read back to the whole window.
  struct MarkTamper {
    const char* name;
    const char* sql;
  };
  // For each tamper in turn: the SQL, then `run` (true on success) with the log captured, which must
  // not hold `after_mark`; then `check`.
  void expect_whole_reads(std::span<const MarkTamper> tampers, std::string_view after_mark,
                          const std::function<bool()>& run, const std::function<void()>& check);

  void wire_signed_in_state();

  TempFolder temp_;
  state::AppState state_;
  auth::UserProfileResponse profile_;
  runtime::CancellationToken cancel_;
  sync::MessageRunDeps deps_ = sync::MessageRunDeps::defaults();
  std::shared_ptr<EventCapture> app_ = std::make_shared<EventCapture>();
  std::filesystem::path db_;
  std::shared_ptr<time::ManualClock> clock_;
  std::optional<test::ScopedClock> scoped_clock_;
  std::string backup_text_;
};

}  // namespace qm::test
