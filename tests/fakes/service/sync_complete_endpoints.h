#pragma once
// The whole-source completion flag:
//   POST imessages/sync_complete, POST whatsapp/sync_complete
//        bearer, {"source": "<the path's source>", "is_complete": bool}
//        -> 200 {"source": ..., "sync_complete": ...}; the flag is recorded on the account as
//           external_sources[source_name == source].extra_data.sync_complete (the entry, and its
//           extra_data, are created when missing), so GET users/profile reports it
//        401 as for every signed-in endpoint (see `authorize`); 422 for a body that is not such an object
//           or an account whose `external_sources` is neither an array nor missing

#include "fakes/service/router.h"
#include "fakes/service/service_state.h"

namespace qm::fake {

void register_sync_complete_endpoints(Router& router, ServiceState& state);

}  // namespace qm::fake
