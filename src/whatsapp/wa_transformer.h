#pragma once
// The WhatsApp transformer: one read of the chat store (`WaParseResult`) becomes the export
// conversations the upload sends, one per session that has messages, each message typed from its
// staged file, given a sender and an identifier, filtered and sorted by z_pk. Pure apart from its log
// lines (target `wa_diag`); thread-safe.
//
// Also the transformer's shared helpers: the MIME table by file extension (also the media upload's
// content type) and the usable-name test (also the chat listing's).

#include <optional>
#include <string_view>
#include <vector>

#include "whatsapp/wa_parser.h"
#include "whatsapp/wa_records.h"

namespace qm::whatsapp {

namespace wa_transformer {

// Conversations in session order. Messages of sessions not in `parsed.sessions` are counted, logged
// and left out; video, unresolved document, orphan media and empty messages are dropped. Cannot fail.
// Takes the message rows: each is destroyed once converted and its memory given back, so a large read
// and its conversion never both sit whole in memory. `parsed.messages` is left empty.
std::vector<WaConversation> transform_taking_rows(WaParseResult& parsed);

}  // namespace wa_transformer

// By the text after the last "." of the whole path (the whole path without one), ASCII lower-cased;
// none for an empty or unknown extension.
std::optional<std::string_view> mime_for_extension(std::string_view path);

// Trimmed of Unicode white space, non-empty, and either not ending in "=" or holding white space (a
// bare base64-like token is no name).
bool is_usable_contact_name(std::string_view name);

}  // namespace qm::whatsapp
