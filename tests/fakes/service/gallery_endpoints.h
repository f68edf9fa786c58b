#pragma once
// The gallery endpoints. Every one needs a bearer token of a signed-in account (else 401
// {"detail":"Token expired"}, or "User not found" for a deleted account). State is per account e-mail.
//   GET  gallery/sync-state          {"asset_ids": [...]}: the seeded ids and those the account uploaded
//   GET  data-sources/status         {"gallery": {"connected": <bool>}}
//   POST gallery/upload              multipart; the text part `is_connected` ("true"/"false") sets the flag
//   POST gallery/upload_with_status  multipart, read as it arrives: per photo five parts upload_images (a
//        file part), taken_dates, asset_id, latitude, longitude, then sync_progress, upload_count and
//        total_count (422 {"detail": why} otherwise; 400 for a body that stopped early). Each photo's
//        asset id and the SHA-256, length, file name and content type of its bytes are kept per account;
//        the same content under a second asset id is stored once. The reply: {"success": true,
//        "data": [{"id", "asset_id", "s3_uri", "sha256"}, ...], "message": "ok"}, the s3_uri shaped
//        like a signed storage URL (X-Amz-Signature=); the handshake (no photo) gets "data": [].
// The request log entries of the two multipart endpoints carry "parts" as the upload endpoint's do.
//
// Control endpoints (under "/_fake/"):
//   POST gallery  {"email": E, "asset_ids": [...], "connected": bool} seeds an account (each key but
//                 email optional; given ids replace the seeded ones)
//   GET  gallery  {E: {"asset_ids": [...listed, sorted], "connected": bool, "uploads": {asset_id:
//                 {"sha256", "length", "filename", "content_type"}}, "contents": <distinct contents>}}
// Statuses, bodies, delays and dropped connections come from the fault queues (fault_queue.h).

#include <functional>

#include "fakes/service/records_endpoint.h"
#include "fakes/service/router.h"
#include "fakes/service/service_state.h"

namespace qm::fake {

// Registers the routes and adds the uploaded photos to `records`; returns what empties the family's
// state, for the control endpoints' reset.
std::function<void()> register_gallery_endpoints(Router& router, ServiceState& state, StopSignal& stop,
                                                 Records& records);

}  // namespace qm::fake
