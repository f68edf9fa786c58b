#pragma once
// The control endpoints tests use to drive the stand-in (under "/_fake/", never logged):
//   GET  accounts            every account as stored
//   POST accounts            add or update one account or an array of them (by e-mail)
//   DELETE accounts          remove every account, with their sessions
//   GET  faults              what is still queued
//   POST faults              {"endpoint":"v2/users/login","faults":[{...}, ...]} appends to its queue
//   DELETE faults            empties every queue
//   GET  config, POST config {"token_lifetime_s": 60}
//   GET  requests            the request log as a JSON array (each entry with "query", the raw query
//                            text, and "body_text", the body as received; see request_log.h);
//                            DELETE requests empties it
//   GET  request-times       [{"seq", "handled_ms"}, ...]: each answered request's time from its
//                            record to its answer (emptied with the log)
//   POST reset               back to the seed state: seeded accounts and config, no sessions, no
//                            faults, an empty request log (and `on_reset` for the families' state)
//   POST shutdown            answers, then stops the service (exit status 0)
// A bad control request gets 400 {"detail": why}.

#include <functional>

#include "fakes/service/fault_queue.h"
#include "fakes/service/request_log.h"
#include "fakes/service/router.h"
#include "fakes/service/service_state.h"

namespace qm::fake {

struct ControlTargets {
  ServiceState& state;
  FaultQueues& faults;
  RequestLog& log;
  std::function<void()> shutdown;  // called after the answer is queued
  std::function<void()> on_reset{};  // endpoint families' own state back to empty, on `reset`
};

void register_control_endpoints(Router& router, ControlTargets targets);

}  // namespace qm::fake
