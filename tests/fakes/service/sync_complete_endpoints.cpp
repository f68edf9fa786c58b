/*
 * Lets a client mark a whole message source as synced by writing a flag into the account's own
 * JSON. One handler serves both sources and gets the source from its route. It checks the body
 * first, then authorizes and writes under a single hold of the state lock, so the account cannot
 * change in between.
 */
#include "fakes/service/sync_complete_endpoints.h"

#include <string>

#include "fakes/service/auth_endpoints.h"
#include "json/reader.h"

namespace qm::fake {
namespace {

using nlohmann::ordered_json;

// The account's entry for `source`, created (at the end of the list) when missing; null when the
// account's `external_sources` is something other than a list.
ordered_json* source_entry(ordered_json& account, const std::string& source) {
  // A null list counts as missing and is replaced by an empty one.
  if (!account.contains("external_sources") || account["external_sources"].is_null()) {
    account["external_sources"] = ordered_json::array();
  }
  ordered_json& sources = account["external_sources"];
  if (!sources.is_array()) return nullptr;
  for (auto& entry : sources) {
    if (entry.is_object() && entry.contains("source_name") && entry["source_name"] == source) return &entry;
  }
  // The pointer returned here leads into the list and is valid only until the list changes, so
  // callers use it inside the same `with` call.
  sources.push_back({{"source_name", source}, {"extra_data", ordered_json::object()}});
  return &sources.back();
}

void set_flag(ServiceState& state, const std::string& source, const httplib::Request& req, httplib::Response& res) {
  auto body = json::parse_strict(req.body);
  // The body's source must equal the path's: posting "whatsapp" to imessages/sync_complete gives
  // 422. This check precedes authorization, so a bad body gets 422 even without a token.
  if (!body || !body->is_object() || !body->contains("source") || (*body)["source"] != source ||
      !body->contains("is_complete") || !(*body)["is_complete"].is_boolean()) {
    return reply_detail(res, 422, "body must be {\"source\": \"" + source + "\", \"is_complete\": bool}");
  }
  const bool flag = (*body)["is_complete"].get<bool>();

  state.with([&](ServiceData& data) {
    auto account = authorize(data, req);
    if (!account) return reply_detail(res, account.error().status, account.error().detail);
    ordered_json* entry = source_entry(**account, source);
    if (entry == nullptr) return reply_detail(res, 422, "account external_sources is not a list");
    // An `extra_data` that is not an object is replaced; an existing object keeps its other
    // members.
    if (!entry->contains("extra_data") || !(*entry)["extra_data"].is_object()) {
      (*entry)["extra_data"] = ordered_json::object();
    }
    (*entry)["extra_data"]["sync_complete"] = flag;
    reply_json(res, 200, {{"source", source}, {"sync_complete", flag}});
  });
}

}  // namespace

void register_sync_complete_endpoints(Router& router, ServiceState& state) {
  for (const char* source : {"imessages", "whatsapp"}) {
    router.post(std::string(source) + "/sync_complete",
                [&state, source = std::string(source)](const auto& req, auto& res) { set_flag(state, source, req, res); });
  }
}

}  // namespace qm::fake
