#pragma once
// GET /_fake/records: what every account's uploads left on the stand-in, in one document that two
// services' runs can be compared by:
//   {"accounts":{"<email>":{"imessage":{"messages":[…],"attachments":[…]},
//                           "whatsapp":{"messages":[…],"media":[…]},
//                           "gallery":{"photos":[…]},
//                           "windows":[…],
//                           "chats_complete":{"imessage":[…],"whatsapp":[…]},
//                           "sync_complete":{"imessages":<bool|null>,"whatsapp":<bool|null>}}}}
// Messages are as sent with their chat's "chat_id" first; attachments {"attachment_id","sha256","size"},
// media {"message_id","chat_jid","sha256","size"}, photos {"asset_id","sha256","size"} (no bytes are
// kept); windows {"source","chat_ref","target_from","target_to","status"}; chats_complete the chats
// whose sync-complete signal arrived. Every list is sorted (by
// chat, then id), so equal uploads give equal documents. Every known account is listed, with empty
// lists where nothing arrived; a flag never posted is null.
//
// Thread-safety: parts are added while the routes are set up, collected from any server thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/service/router.h"
#include "fakes/service/service_state.h"

namespace qm::fake {

class Records {
 public:
  // The account's entry, with the empty lists in place when it is new.
  using Entry = std::function<nlohmann::ordered_json&(const std::string& email)>;
  // A family's share: adds its records to the entries it is handed.
  using Part = std::function<void(const Entry& entry)>;

  void add(Part part) { parts_.push_back(std::move(part)); }
  nlohmann::ordered_json collect(ServiceState& state) const;

 private:
  std::vector<Part> parts_;
};

void register_records_endpoint(Router& router, ServiceState& state, std::shared_ptr<const Records> records);

}  // namespace qm::fake
