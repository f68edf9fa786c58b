#pragma once
// The run history and the chat sync summary. Every data endpoint needs a bearer token of a signed-in
// account (else 401 as for every signed-in endpoint, see `authorize`).
//   POST sync-runs      one run record (a JSON object with a string `runId`), kept per account by
//                       `runId` as the bytes received (a repeated POST replaces) -> 201 {"runId": ...};
//                       422 {"detail"} for any other body
//   GET  sync-runs      ?limit=N (default 50): {"runs":[...],"nextCursor":null}, the account's runs
//                       newest first by `finishedAt` (as an instant; unreadable last), at most N, each
//                       as its stored bytes
//   GET  sync-summary   ?source=S&chatRef=C: the summary seeded for (account, S, C), else
//                       {"ranges":[],"totals":{"imessage":{"messages":0,"media":0},"whatsapp":{...}}}
// Control endpoints (under "/_fake/"):
//   POST sync-runs      {"email":E, "runs":[record, ...]} adds records as if posted (compact text;
//                       an element without a string `runId` is kept under a made-up key)
//   GET  sync-runs      {E: [record text, ...]} in the order stored
//   POST sync-summary   {"email":E, "source":S, "chatRef":C, "summary": <any JSON>}
// All of it is emptied by the control reset. Statuses, raw or malformed bodies, delays and dropped
// connections come from the fault queues ("POST sync-runs", "GET sync-runs", "sync-summary").

#include <functional>

#include "fakes/service/router.h"
#include "fakes/service/service_state.h"

namespace qm::fake {

// Registers the routes; returns what empties the family's state.
std::function<void()> register_sync_run_endpoints(Router& router, ServiceState& state);

}  // namespace qm::fake
