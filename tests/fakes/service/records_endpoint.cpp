/*
 * Builds one JSON document keyed by email from the service state and from the parts registered for
 * it, and serves it as a control route. Entries for the known accounts and their sync flags come
 * first, then the parts run in the order they were added, and the windows are sorted last, once
 * all parts have contributed.
 */
#include "fakes/service/records_endpoint.h"

#include <algorithm>
#include <string>
#include <tuple>

namespace qm::fake {
namespace {

using Json = nlohmann::ordered_json;

Json empty_records_entry() {
  return Json{{"imessage", {{"messages", Json::array()}, {"attachments", Json::array()}}},
              {"whatsapp", {{"messages", Json::array()}, {"media", Json::array()}}},
              {"gallery", {{"photos", Json::array()}}},
              {"windows", Json::array()},
              {"chats_complete", {{"imessage", Json::array()}, {"whatsapp", Json::array()}}},
              {"sync_complete", {{"imessages", nullptr}, {"whatsapp", nullptr}}}};
}

std::string records_text(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace

Json Records::collect(ServiceState& state) const {
  Json accounts = Json::object();
  // An ordered_json object keeps its members in a vector, so adding an account can move the
  // earlier entries. A returned reference holds only until the next new email is asked for.
  const Entry entry = [&accounts](const std::string& email) -> Json& {
    if (!accounts.contains(email)) accounts[email] = empty_records_entry();
    return accounts[email];
  };
  state.with([&](ServiceData& data) {
    for (const auto& account : data.accounts) {
      Json& e = entry(account.value("email", ""));
      if (!account.contains("external_sources") || !account["external_sources"].is_array()) continue;
      for (const auto& source : account["external_sources"]) {
        if (!source.is_object() || !source.contains("source_name") || !source["source_name"].is_string()) continue;
        const std::string name = source["source_name"].get<std::string>();
        // These are the two keys that empty_records_entry sets to null under sync_complete;
        // another name would add a member there.
        if (name != "imessages" && name != "whatsapp") continue;
        if (source.contains("extra_data") && source["extra_data"].is_object() &&
            source["extra_data"].contains("sync_complete")) {
          e["sync_complete"][name] = source["extra_data"]["sync_complete"];
        }
      }
    }
  });
  for (const auto& part : parts_) part(entry);
  for (auto& [email, e] : accounts.items()) {
    auto& windows = e["windows"];
    // A null target_from reads as empty text through records_text and so sorts before any dated
    // one.
    std::sort(windows.begin(), windows.end(), [](const Json& a, const Json& b) {
      return std::make_tuple(records_text(a["source"]), records_text(a["chat_ref"]), records_text(a["target_from"]),
                             records_text(a["target_to"])) <
             std::make_tuple(records_text(b["source"]), records_text(b["chat_ref"]), records_text(b["target_from"]),
                             records_text(b["target_to"]));
    });
  }
  return Json{{"accounts", accounts}};
}

void register_records_endpoint(Router& router, ServiceState& state, std::shared_ptr<const Records> records) {
  // The route shares ownership of the records but holds the state by reference, so the state must
  // outlive the server's use of this handler.
  router.control("GET", "records", [&state, records](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, records->collect(state));
  });
}

}  // namespace qm::fake
