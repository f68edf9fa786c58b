#include "sync/owed_completions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imessage/upload_service.h"
#include "support/service_fixture.h"
#include "whatsapp/wa_upload_service.h"

namespace qm::sync {
namespace {

struct SignalCase {
  const char* name;
  CompletionFamily family;
  std::string_view pass;
  const char* endpoint;  // the stand-in's route, for its fault queue
  const char* path;      // below it, the chat's signal
};

class OwedChatSignals : public test::ServiceTest, public ::testing::WithParamInterface<SignalCase> {
 protected:
  CompletionOutcome mark(const ApiClient& api, const std::vector<std::string>& chats,
                         const transfer::CompletionOutbox& outbox) {
    // The book holds a pointer to the outbox, so the outbox has to outlive the marking call.
    const OwedBook book{&outbox, GetParam().pass};
    if (GetParam().family == CompletionFamily::whatsapp) {
      return mark_wa_chats_complete(*api.whatsapp, chats, "signal failed", book);
    }
    return mark_chats_complete(*api.upload, chats, "signal failed", book);
  }
  std::size_t signals_of(const std::string& chat) {
    return requests_to(std::string(GetParam().path) + chat + "/sync-complete", "POST").size();
  }
};

// The confirmed signals leave the outbox together after the calls; the one the service refused
// stays owed, alone, and goes with the next flush.
TEST_P(OwedChatSignals, OnlyTheUnconfirmedSignalStaysOwed) {
  auto outbox = transfer::CompletionOutbox::open((scratch_.path() / "cache.db").string());
  ASSERT_TRUE(outbox) << outbox.error().display();
  // The first call goes through (a delay only), the second chat's four attempts fail.
  ASSERT_TRUE(service_.push_faults(GetParam().endpoint, nlohmann::ordered_json::array({{{"delay_ms", 1}, {"times", 1}},
                                                                                     {{"status", 500}, {"times", 4}}})));
  const auto api = api_client();
  // Charlie finds the fault queue used up and goes through, so a refused chat in the middle does
  // not stop the ones after it.
  const CompletionOutcome first = mark(api, {"alpha", "bravo", "charlie"}, *outbox);
  EXPECT_EQ(first.confirmed, 2u);
  EXPECT_EQ(first.failed, 1u);
  auto left = outbox->all();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().chat_ref, "bravo");
  EXPECT_EQ(left->front().kind, transfer::OwedKind::chat);
  // The outcome reports the outbox row's own id, which ties a failure to its owed entry.
  EXPECT_EQ(first.failed_ids, std::vector<std::int64_t>{left->front().id});

  const runtime::CancellationToken cancel;
  const CompletionOutcome flushed = send_owed_completions(api, *outbox, GetParam().family, cancel);
  EXPECT_EQ(flushed.confirmed, 1u);
  EXPECT_EQ(flushed.failed, 0u);
  EXPECT_TRUE(outbox->all()->empty());
  EXPECT_EQ(signals_of("alpha"), 1u);
  // Four refused attempts plus one from the flush. Alpha and charlie stay at one because their
  // entries had left the outbox before the flush read it.
  EXPECT_EQ(signals_of("bravo"), 5u);
  EXPECT_EQ(signals_of("charlie"), 1u);
}

// The last argument names the instances; gtest needs these names to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Sources, OwedChatSignals,
    ::testing::Values(SignalCase{"imessage", CompletionFamily::imessage, kImessageCompletionPass,
                                 "POST imessages/chats/(.+)/sync-complete", "/imessages/chats/"},
                      SignalCase{"whatsapp", CompletionFamily::whatsapp, kWhatsAppCompletionPass,
                                 "POST whatsapp/chats/(.+)/sync-complete", "/whatsapp/chats/"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::sync
