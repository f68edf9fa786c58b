/*
 * Checks the rules that turn the end of a source's run into error kinds, a summary line, a
 * progress event and a filled result slot. The tests call free functions on plain values, so they
 * share no state and can run in any order. Log lines are read through a LogCapture created before
 * the call under test, and progress events through an EventCapture that can also be told to fail.
 */
#include "sync/run_outcomes.h"

#include <gtest/gtest.h>

#include "gallery/gallery_sync_service.h"
#include "support/event_capture.h"
#include "support/log_capture.h"

namespace qm::sync {
namespace {

TEST(RunOutcomes, ClassifyErrorKind) {
  struct Case {
    error::AppError error;
    std::optional<SyncErrorKind> kind;
  };
  // The error code decides, not the HTTP status beside it. A lost connection stays network even
  // with a 502 attached, and a timeout has no kind even with a 504. The 4xx, database and parse
  // cases have none either.
  const Case cases[] = {
      {error::AppError::network(error::codes::net_http_5xx, "boom", 500), SyncErrorKind::server},
      {error::AppError::network(error::codes::net_dns, "no name"), SyncErrorKind::network},
      {error::AppError::network(error::codes::net_timeout, "slow", 504), std::nullopt},
      {error::AppError::network(error::codes::net_lost, "lost", 502), SyncErrorKind::network},
      {error::AppError::network(error::codes::net_lost, "lost"), SyncErrorKind::network},
      {error::AppError::database("Ledger", "locked"), std::nullopt},
      {error::AppError::network(error::codes::net_http_4xx, "no", 400), std::nullopt},
      {error::AppError::network(error::codes::net_http_403, "no", 403), std::nullopt},
      {error::AppError::parse("bad"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error_kind(c.error), c.kind) << c.error.code;
}

TEST(RunOutcomes, SummaryLine) {
  test::LogCapture logs;
  SourceResult r;
  r.success = true;
  r.messages_synced = 7;
  r.media_synced = 5;
  r.media_pending_retry = 1;
  r.media_unresolved = 1;
  // No upload counts are set, so the synced figures are derived. Attachments: 5 found less 1
  // pending and 1 unresolved gives 3. Messages fall back to messages_synced, which is why found
  // and synced are both 7.
  log_sync_summary("imessage", "forward", r);
  const auto* line = logs.find(
      "imessage forward summary — messages: 7 found / 7 synced · attachments: 5 found / 3 synced, 1 unresolved, 1 "
      "queued-retry",
      "sync_summary");
  ASSERT_NE(line, nullptr);
  // The logged field carries the derived 3, not the 5 held in the slot's member of the same name.
  EXPECT_EQ(line->field("media_synced"), "3");
  EXPECT_EQ(line->field("success"), "true");

  r.media_synced = 2;
  r.media_pending_retry = 2;
  // 2 found less 2 pending and 1 unresolved would be below zero; the result is held at 0 and must
  // not wrap around.
  EXPECT_NE(sync_summary_text("imessage", "forward", r).find("2 found / 0 synced"), std::string::npos);

  // A non-zero upload count replaces the derived figure, even when it is larger than the number
  // found.
  r.media_uploaded = 4;
  EXPECT_NE(sync_summary_text("imessage", "forward", r).find("2 found / 4 synced"), std::string::npos);

  SourceResult wa;
  wa.messages_uploaded = 40;
  wa.messages_synced = 35;
  EXPECT_NE(sync_summary_text("whatsapp", "backfill", wa).find("messages: 35 found / 40 synced"), std::string::npos);
}

TEST(RunOutcomes, ReadBeforeLines) {
  test::LogCapture logs;
  auth::ExternalSource wa;
  wa.source_name = "whatsapp";
  wa.extra_data = auth::ExternalSourceExtraData{};
  // The two flags disagree on purpose: when sync_complete is set it decides, even against a
  // historical flag that says true.
  wa.extra_data->sync_complete = false;
  wa.extra_data->historical_sync_complete = true;
  std::optional<std::vector<auth::ExternalSource>> sources{{wa}};
  log_sync_complete_read_before("whatsapp", server_completion_flag(find_named_source(sources, "whatsapp")));
  const auto* present = logs.find("sync_complete read-before — server reports whatsapp sync_complete = false");
  ASSERT_NE(present, nullptr);
  EXPECT_EQ(present->field("sync_complete"), "false");
  EXPECT_EQ(present->field("phase"), "read_before");

  auth::ExternalSource im;
  // The server's list uses the plural name, while the log line shows the label given by the
  // caller.
  im.source_name = "imessages";
  im.extra_data = auth::ExternalSourceExtraData{};
  // With sync_complete left unset, the historical flag supplies the answer.
  im.extra_data->historical_sync_complete = true;
  sources->push_back(im);
  log_sync_complete_read_before("imessage", server_completion_flag(find_imessages_source(sources)));
  EXPECT_NE(logs.find("sync_complete read-before — server reports imessage sync_complete = true"), nullptr);

  log_sync_complete_read_before("gallery", std::nullopt);
  EXPECT_NE(logs.find("sync_complete read-before — no server flag for gallery (local state is source of truth)",
                      "sync_complete"),
            nullptr);
  EXPECT_EQ(find_imessages_source(std::nullopt), nullptr);
  auth::ExternalSource near;
  // The name match is case-sensitive, so this spelling finds nothing.
  near.source_name = "iMessages";
  EXPECT_EQ(find_imessages_source(std::vector<auth::ExternalSource>{near}), nullptr);
}

TEST(RunOutcomes, ProgressPayloadAndFailedEmit) {
  test::EventCapture events;
  emit_orchestrator_progress(events, OrchestratorStage::all_complete, std::nullopt, "Sync finished");
  emit_orchestrator_progress(events, OrchestratorStage::source_starting, "imessage", "Starting Mac Messages sync");
  const auto got = events.named("orchestrator-progress");
  ASSERT_EQ(got.size(), 2u);
  // A missing source is sent as null and its key is kept, so a listener can rely on all three
  // keys. The text comparison fixes their order too.
  EXPECT_EQ(got[0].payload.dump(), R"({"stage":"all_complete","currentSource":null,"message":"Sync finished"})");
  EXPECT_EQ(got[1].payload.dump(),
            R"({"stage":"source_starting","currentSource":"imessage","message":"Starting Mac Messages sync"})");

  test::LogCapture logs;
  // From here on emitting fails. The call must still return normally and leave one warning, with
  // the progress message as its only field.
  events.fail_with("window gone");
  emit_orchestrator_progress(events, OrchestratorStage::starting, std::nullopt, "Starting sync");
  const auto warned = logs.find_all("failed to emit orchestrator-progress: window gone");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::warn);
  EXPECT_EQ(warned[0].field("message"), "Starting sync");
  EXPECT_EQ(warned[0].fields.size(), 1u);
}

TEST(RunOutcomes, StampingAndOutcomeRules) {
  SourceResults results;
  SyncSourceSelection selection;
  selection.imessage = true;
  selection.gallery = true;
  results.imessage.messages_synced = 3;
  // Stamping touches the selected slots only and keeps what they had already counted, here 3
  // messages. The slots that were not selected must still equal a default result.
  fail_selected_sources(results, selection, "down", SyncErrorKind::network);
  EXPECT_TRUE(results.imessage.attempted);
  EXPECT_EQ(results.imessage.error, "down");
  EXPECT_EQ(results.imessage.messages_synced, 3u);
  EXPECT_EQ(results.gallery.error_kind, SyncErrorKind::network);
  EXPECT_EQ(results.whatsapp, SourceResult{});
  EXPECT_EQ(results.mac_messages, SourceResult{});

  SourceResult slot;
  // With the last argument true, a 403 gets the fixed gallery text in place of its own message,
  // and no kind. The 502 below, passed with false, keeps its message and is classified as server.
  apply_failure(slot, error::AppError::network(error::codes::net_http_403, "forbidden", 403), true);
  EXPECT_EQ(slot.error, std::string(kGallery403Text));
  EXPECT_FALSE(slot.error_kind);
  SourceResult msg_slot;
  apply_failure(msg_slot, error::AppError::network(error::codes::net_http_5xx, "bad gateway", 502), false);
  EXPECT_EQ(msg_slot.error, "bad gateway");
  EXPECT_EQ(msg_slot.error_kind, SyncErrorKind::server);

  SourceResult g;
  // The leading 2 goes to media_uploaded alone. Since media_synced stays 0, code reading a gallery
  // slot has to look at the upload count.
  apply_gallery_success(g, gallery::GallerySyncOutcome{2, 5, 7, 1, 0});
  EXPECT_EQ(g.media_synced, 0u);
  EXPECT_EQ(g.media_uploaded, 2u);
  EXPECT_TRUE(g.success);
}

}  // namespace
}  // namespace qm::sync
