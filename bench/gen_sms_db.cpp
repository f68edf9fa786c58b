// Writes a large message database for the parse benchmarks.
//
//   gen_sms_db OUT.db MESSAGES [modern|legacy]
//
// Shape (deterministic, fixed seed): MESSAGES messages over min(2000, MESSAGES/500) handles and
// min(1000, MESSAGES/1000) chats (at least one of each), every message in one chat, 5 % with an image
// attachment, 10 % with an archived body and no text, one message a minute from 2015-01-01 UTC.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/sms_db_builder.h"
#include "support/typedstream_blob.h"

namespace {

using qm::backup::SmsSchema;
using qm::test::SmsDbBuilder;

// Parses the arguments, derives the handle and chat counts from the message count, and streams
// rows through one bulk writer. Handles go in first, then chats, then messages, whose handle and
// chat numbers are drawn from the 1-based ranges just written. One random engine feeds every draw,
// so adding, removing or reordering a draw changes all the rows after it. The outcome is checked
// once, at the commit.
constexpr std::uint64_t kSeed = 20240601;

int usage() {
  std::fputs("usage: gen_sms_db OUT.db MESSAGES [modern|legacy]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return usage();
  const std::string out = argv[1];
  std::int64_t count = 0;
  const std::string_view count_text = argv[2];
  // Success alone is not enough, since from_chars stops at the first character it can't use: "10k"
  // parses as 10, and only the end check rejects it. Overflow arrives through ec.
  const auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  if (ec != std::errc{} || end != count_text.data() + count_text.size() || count < 1) return usage();
  SmsSchema schema = SmsSchema::Modern;
  if (argc == 4) {
    const std::string_view name = argv[3];
    if (name == "legacy") {
      schema = SmsSchema::Legacy;
    } else if (name != "modern") {
      return usage();
    }
  }

  // The lower bound of 1 keeps the distributions below valid and the modulo by handles defined:
  // 300 messages would otherwise give 0 handles. From 1,000,000 messages on, both counts stay at
  // their caps.
  const std::int64_t handles = std::clamp<std::int64_t>(count / 500, 1, 2000);
  const std::int64_t chats = std::clamp<std::int64_t>(count / 1000, 1, 1000);
  std::mt19937_64 rng(kSeed);
  std::uniform_int_distribution<std::int64_t> pick_handle(1, handles);
  std::uniform_int_distribution<std::int64_t> pick_chat(1, chats);
  std::uniform_int_distribution<int> percent(0, 99);

  SmsDbBuilder::BulkWriter w(out, schema);
  for (std::int64_t h = 1; h <= handles; ++h) w.handle(h, fmt::format("+1555{:07d}", h));
  for (std::int64_t c = 1; c <= chats; ++c) {
    SmsDbBuilder::Chat chat;
    // A one-to-one chat's identifier is the same text as the handle row it links to.
    chat.identifier = c % 10 == 0 ? fmt::format("chat{:09d}", c) : fmt::format("+1555{:07d}", (c - 1) % handles + 1);
    if (c % 10 == 0) {
      chat.style = 43;
      chat.display_name = fmt::format("Group {}", c);
      // Steps of 7 spread the members, and the modulo keeps them within the handle ids: with 2000
      // handles, chat 10 gets 11, 18, 25 and 32.
      for (std::int64_t k = 0; k < 4; ++k) chat.handles.push_back((c + k * 7) % handles + 1);
    } else {
      chat.style = 45;
      chat.handles.push_back((c - 1) % handles + 1);
    }
    w.chat(c, chat);
  }

  const auto start = qm::test::at(2015, 1, 1);
  std::int64_t attachment = 0;
  for (std::int64_t m = 1; m <= count; ++m) {
    SmsDbBuilder::Message msg;
    const std::string text = fmt::format("Message number {} — see you at {} o'clock", m, m % 12 + 1);
    if (percent(rng) < 10) {
      msg.body = qm::test::TypedstreamBlob::message_archive(text).bytes();
    } else {
      msg.text = text;
    }
    msg.date = start + std::chrono::minutes{m};
    msg.is_from_me = percent(rng) < 30 ? 1 : 0;
    msg.handle = pick_handle(rng);
    msg.item_type = 0;
    msg.associated_type = 0;
    msg.chats.push_back(pick_chat(rng));
    w.message(m, msg);
    if (percent(rng) < 5) {
      ++attachment;
      SmsDbBuilder::Attachment a;
      // Attachment 300 lands in 2c/00, as 300 % 256 is 44 (hex 2c) and 300 % 100 is 0.
      a.filename = fmt::format("~/Library/SMS/Attachments/{:02x}/{:02d}/IMG_{:06d}.HEIC", attachment % 256,
                               attachment % 100, attachment);
      a.transfer_name = fmt::format("IMG_{:06d}.HEIC", attachment);
      a.total_bytes = 1'500'000 + attachment % 1000;
      a.mime_type = "image/heic";
      w.attachment(attachment, a);
      w.join_message_attachment(m, attachment);
    }
  }
  // Exit status 1 marks a failed write, while bad arguments give 2.
  if (!w.commit()) {
    std::fprintf(stderr, "gen_sms_db: %s\n", w.error().c_str());
    return 1;
  }
  std::printf("%s: %lld messages, %lld handles, %lld chats, %lld attachments (%s)\n", out.c_str(),
              static_cast<long long>(count), static_cast<long long>(handles), static_cast<long long>(chats),
              static_cast<long long>(attachment), schema == SmsSchema::Modern ? "Modern" : "Legacy");
  return 0;
}
