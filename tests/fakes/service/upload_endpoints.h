#pragma once
// The upload endpoints: sync states, the conversation stores, the per-chat completion signals and
// the iMessage attachment upload. Every one needs a bearer
// token of a signed-in account (else 401 {"detail":"Token expired"}).
//   GET  imessages/sync-state      the account's iMessage state as set, else the one its stores derive
//        (message_store.h)
//   GET  whatsapp/sync-state       the same for WhatsApp (syncedThrough always with "Z")
//   POST imessages/media_upload/windows
//        multipart form, read as it arrives: per item five parts in the order files (a file part),
//        attachment_ids, filenames, latitudes, longitudes. File parts are hashed (SHA-256) and kept
//        per account and attachment_id; a repeated id keeps its storage URL. A form out of that order,
//        or with an id that is not a decimal integer, gets 422 {"detail": why}; a part head other than
//        Content-Disposition and Content-Type makes the form malformed (400). The reply:
//        {"success":true,"message":"Stored N files","results":[{"attachment_id":ID,"success":true,
//        "s3_url":URL}, ...],"errors":[]}.
//   POST imessages/store/windows   JSON array of conversations (body recorded in the log, query pairs in
//        its "target"); the messages are kept once per (chat_id, message_id) and the window recorded
//        per chat (imessage_store.h); 200 {"stored": <number of messages>}; a body that is not such an
//        array, or a message without an integer id or a readable timestamp, gets 422
//   POST imessages/chats/(.+)/sync-complete   200 {}; the pattern takes any decoded id, "/" included (httplib decodes the path; the raw one is in "target")
//   POST whatsapp/store           one export object {"source","conversations":[...],"sync_range":{...}}
//        (body recorded in the log); the messages are kept once per (chat_id, message_id text) and the
//        window recorded per chat, as for iMessage (message_store.h); 200 {"stored": <number of
//        messages>}; any other body, or a message without an id text or a readable timestamp, gets 422
//   POST whatsapp/chats/(.+)/sync-complete    200 {}; as the iMessage one (the raw path is in "target")
//   POST whatsapp/media_upload    see wa_media_endpoints.h
// The request log entry of an upload has, in place of "body", "parts" (each {"name", "filename",
// "content_type", "length", "sha256", "value"}, null where a kind of part has none; text values are
// kept up to 64 KiB) and "body_complete" (false when the client stopped sending).
//
// Control endpoints (under "/_fake/"):
//   POST sync-state     {"email":E, "source":"imessage"|"whatsapp", "state": <JSON>} sets a state (for
//                       iMessage in place of the derived one, until reset)
//   POST media-upload   the upload script, replacing the previous one:
//                       {"reject":{"<id>":"error text"}, "omit_s3_url":[id, ...],
//                        "leave_out":[id, ...], "drop_batch_with":[id, ...],
//                        "status_batch_with":{"<id>":status}, "throttle_bytes_per_s":N, "sink":true}
//                       rejected ids answer {"attachment_id","success":false,"error"}; omitted ones
//                       answer success without "s3_url"; left-out ids are missing from "results";
//                       a batch holding a drop_batch_with id has its connection dropped once its body
//                       is read, one holding a status_batch_with id gets that status {"detail"}
//                       (scripted by content, since concurrent batches arrive in any order); a throttle reads the body at about N bytes a
//                       second; sink mode neither hashes nor keeps files (for benchmarks)
//   POST store-sink     {"sink": true|false}: in sink mode (until reset) both store calls answer
//                       {"stored": N} with N counted by a scan (message_count.h), keep nothing and
//                       log "body_bytes" in place of the body; a body that does not open as the
//                       call's JSON ("[" or "{") still gets 422 (for benchmarks)
//   GET  imessage-store what the iMessage stores kept: {E:{chat:{"<id>":{"timestamp","content","received"}}}}
//   GET  media-upload   {"script":{...}, "stored":{E:{"<id>":{"s3_url","sha256","length","filename",
//                       "content_type","uploads"}}}}
// Statuses, bodies, delays and dropped connections come from the fault queues (fault_queue.h).

#include <functional>

#include "fakes/service/records_endpoint.h"
#include "fakes/service/router.h"
#include "fakes/service/service_state.h"

namespace qm::fake {

// Registers the routes and adds the family's share of GET /_fake/records (messages, windows,
// attachments, WhatsApp media); returns what empties the family's state (sync states, script, stored
// files), for the control endpoints' reset. The state lives as long as the routes.
std::function<void()> register_upload_endpoints(Router& router, ServiceState& state, StopSignal& stop,
                                                Records& records);

}  // namespace qm::fake
