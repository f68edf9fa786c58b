/*
 * Follows completions through their life in a database file: noted as opened, owed once their pass
 * is made due or when owed directly, and gone once removed by id. Each test gets a fresh outbox in
 * its own scratch folder, and small helpers build the rows and flatten them into strings for
 * comparison.
 */
#include "transfer/completion_outbox.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "support/temp_folder.h"

namespace qm::transfer {
namespace {

OwedCompletion outbox_window(std::string pass, std::string chat, std::optional<std::string> from, std::string to) {
  return {0, std::move(pass), OwedKind::range, std::move(chat), "Name", "individual", std::move(from), std::move(to)};
}

// Concerns the chat as a whole, so it has no window; its kind keeps it apart from a range row of
// the same chat.
OwedCompletion outbox_signal(std::string pass, std::string chat) {
  return {0, std::move(pass), OwedKind::chat, std::move(chat), "", "", std::nullopt, ""};
}

std::vector<std::string> outbox_chats(const std::vector<OwedCompletion>& rows) {
  std::vector<std::string> out;
  // A window without a start prints as -, so it can't pass for one with an empty start.
  for (const auto& r : rows) out.push_back(r.pass + "|" + r.chat_ref + "|" + r.target_from.value_or("-") + "|" + r.target_to);
  return out;
}

class CompletionOutboxTest : public ::testing::Test {
 protected:
  std::vector<OwedCompletion> owed(std::vector<std::string_view> passes) { return outbox_.owed(passes).value(); }

  // Must be declared before outbox_, whose initializer reads the path; members are destroyed in
  // reverse order, so the outbox also goes before its folder.
  test::ScratchDir dir_;
  CompletionOutbox outbox_ = CompletionOutbox::open((dir_.path() / "quillmere.db").string()).value();
};

// Opened windows are not sent until their pass makes them owed, and then only those of its own
// chats; another pass's stay as they are.
TEST_F(CompletionOutboxTest, OpenedWindowsBecomeOwedByTheirPassAndScope) {
  const std::vector<OwedCompletion> opened{outbox_window("imessage", "a", "F", "T1"), outbox_window("imessage", "b", "F", "T1"),
                                           outbox_window("mac", "a", "F", "T1")};
  ASSERT_TRUE(outbox_.note_opened(opened));
  EXPECT_TRUE(owed({"imessage", "mac"}).empty());

  // The set limits the step to chat b; the nullopt further down takes the remaining chats of the
  // pass.
  ASSERT_TRUE(outbox_.make_due("imessage", std::unordered_set<std::string>{"b"}));
  EXPECT_EQ(outbox_chats(owed({"imessage", "mac"})), (std::vector<std::string>{"imessage|b|F|T1"}));
  ASSERT_TRUE(outbox_.make_due("imessage", std::nullopt));
  // Row b was owed before and is not doubled. The mac window for the same chat a is still only
  // opened, so it shows in the count of all rows but not here.
  EXPECT_EQ(outbox_chats(owed({"imessage", "mac"})), (std::vector<std::string>{"imessage|a|F|T1", "imessage|b|F|T1"}));
  EXPECT_EQ(outbox_.all()->size(), 3u);
}

// Owing what is kept already (opened or owed) gives the same row, a window without a start is its
// own row, and what is removed is gone.
TEST_F(CompletionOutboxTest, OweKeepsEachCompletionOnceAndRemoveTakesItAway) {
  ASSERT_TRUE(outbox_.note_opened(std::vector{outbox_window("whatsapp", "j", "F", "T")}));
  const auto first = outbox_.owe(std::vector{outbox_window("whatsapp", "j", "F", "T"), outbox_window("whatsapp", "j", std::nullopt, "T"),
                                             outbox_signal("whatsapp", "j")})
                         .value();
  ASSERT_EQ(first.size(), 3u);
  const auto again = outbox_.owe(std::vector{outbox_window("whatsapp", "j", "F", "T"), outbox_signal("whatsapp", "j")}).value();
  // The ids come back in the order of the request and are those of the rows already kept: the
  // window is first[0] and the signal first[2].
  EXPECT_EQ(again, (std::vector<std::int64_t>{first[0], first[2]}));
  ASSERT_TRUE(outbox_.note_opened(std::vector{outbox_window("whatsapp", "j", "F", "T")}));  // stays owed

  const auto rows = owed({"whatsapp"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].chat_name, "Name");
  EXPECT_EQ(rows[1].target_from, std::nullopt);
  EXPECT_EQ(rows[2].kind, OwedKind::chat);
  EXPECT_TRUE(owed({"imessage"}).empty());

  // Leaves out first[1], the window without a start, which is the row expected to remain.
  ASSERT_TRUE(outbox_.remove(std::vector{first[0], first[2]}));
  EXPECT_EQ(outbox_chats(owed({"whatsapp"})), (std::vector<std::string>{"whatsapp|j|-|T"}));
}

}  // namespace
}  // namespace qm::transfer
