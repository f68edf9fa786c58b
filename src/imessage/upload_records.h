#pragma once
// The iMessage upload's wire form: the JSON of `UploadConversation`, `UploadMessage` and
// `UploadAttachmentRef` exactly as the service parses it, and the plan that cuts a run's
// conversations into request bodies under a byte cap (the parts every source shares are in
// transfer/wire_format.h).
//
// JSON form: compact, every key always written in the records' field order, an absent value as null.
// Strings escape `"`, `\`, \b \f \n \r \t and other control characters (\u00XX, lower-case hex) and
// nothing else; invalid UTF-8 is written with U+FFFD per invalid unit. Sizing and writing share one
// writer, so a counted size is the exact length of the written text.
//
// Everything here is a pure function of its inputs (apart from log lines and the process's time zone)
// and safe from any thread; `ChunkBodyCache` is safe to share between the attempts of one request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/app_error.h"
#include "imessage/transformer.h"
#include "json/record_writer.h"
#include "transfer/wire_format.h"

namespace qm::imessage {

// One record's JSON text.
std::string attachment_ref_json(const UploadAttachmentRef& ref);
std::string message_json(const UploadMessage& message);
std::string conversation_json(const UploadConversation& conversation);
// The exact byte length of `conversation_json`, counted without building the text.
std::size_t conversation_size(const UploadConversation& conversation);

// "[" + c1 + "," + c2 + ... + "]". The error side exists for writers that can fail; this one cannot.
error::Result<std::string> chunk_body(std::span<const UploadConversation> conversations);
// The same, reserving `sizes` (each conversation's `conversation_size`, as a planner counted them)
// instead of counting again.
error::Result<std::string> chunk_body(std::span<const UploadConversation> conversations,
                                      std::span<const std::size_t> sizes);
// The chunks for one upload call, in order and covering every conversation; logs the oversize WARN and
// the summary INFO on `im_diag`. With `first_body`, the first chunk's `chunk_body` is written there
// while it is planned (`sizes` is then needed). Parse error "Serialize conversations (sizing): {}" is
// kept for the signature's sake.
error::Result<std::vector<transfer::MessageChunk>> plan_message_chunks(
    std::span<const UploadConversation> conversations, std::size_t cap, std::vector<std::size_t>* sizes = nullptr,
    std::string* first_body = nullptr);

}  // namespace qm::imessage
