#pragma once
// The WhatsApp media upload and its script:
//   POST whatsapp/media_upload    bearer; multipart form read as it arrives, per item four parts in the
//        order files (a file part), message_ids, chat_jids, filenames (422 {"detail"} otherwise; 400 for
//        a body that stopped early); logged as the iMessage upload is (see upload_endpoints.h).
//        Reply {"uploaded":[{"message_id","chat_jid"}, ...],"failed":[{"message_id","chat_jid","error"}, ...]},
//        by default every item uploaded. Outside sink mode each uploaded item's SHA-256 and size are
//        kept per account and key, for GET /_fake/records (records_endpoint.h).
//
// Control endpoint (under "/_fake/"), keys "{message_id}|{chat_jid}":
//   POST wa-media-upload {"fail":{key:"error"}, "omit":[key, ...], "extra_uploaded":[key, ...],
//                         "drop_batch_with":[key, ...], "status_batch_with":{key:status}, "sink":true}
//        replaces the script. Failed keys answer in "failed", omitted ones are in neither list, extra
//        keys are confirmed beside the batch's. A batch holding a drop_batch_with key has its
//        connection dropped once its body is read; one holding a status_batch_with key gets that
//        status with {"detail"} (batches are scripted by content, since concurrent batches arrive in
//        any order). Sink mode does not hash the files (for benchmarks).

#include <functional>

#include "fakes/service/records_endpoint.h"
#include "fakes/service/router.h"
#include "fakes/service/service_state.h"

namespace qm::fake {

// Registers the route and its control and adds the stored media to `records`; returns what empties
// the script and the stored media. The state lives as long as the routes.
std::function<void()> register_wa_media_endpoints(Router& router, ServiceState& state, StopSignal& stop,
                                                  Records& records);

}  // namespace qm::fake
