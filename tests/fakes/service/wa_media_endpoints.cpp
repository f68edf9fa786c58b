/*
 * Takes in a multipart batch of media, turns its parts into one "message_id|chat_jid" key per
 * item, and answers according to a script held in memory. The script and the stored hashes sit in
 * one mutex-guarded state shared by the upload route, the control route, the records callback and
 * the returned reset function. An upload passes through two callbacks: the first reads the form
 * into JSON, the second checks that JSON, consults the script and builds the reply. A control call
 * swaps the whole script, so uploads answered later follow the new one.
 */
#include "fakes/service/wa_media_endpoints.h"

#include <fmt/format.h>

#include <array>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/service/auth_endpoints.h"
#include "fakes/service/form_reader.h"
#include "json/reader.h"

namespace qm::fake {
namespace {

using Json = nlohmann::ordered_json;

// The order is also the layout: wa_media_upload steps by this array's size and takes the file at
// offset 0, the message id at 1 and the chat at 2, so a change here must be made there too.
constexpr std::array<std::string_view, 4> kWaItemParts = {"files", "message_ids", "chat_jids", "filenames"};

// Keys are compared as whole "message_id|chat_jid" strings. `extra_uploaded` is a vector, so its
// order and repeats reach the reply.
struct WaMediaScript {
  std::map<std::string, std::string> fail;
  std::set<std::string> omit;
  std::vector<std::string> extra_uploaded;
  std::set<std::string> drop_batch_with;
  std::map<std::string, int> status_batch_with;
  bool sink = false;
};

struct WaStoredMedium {
  std::string sha256;
  std::uint64_t size = 0;
};

// `mu` guards both `script` and `stored`.
struct WaMediaState {
  std::mutex mu;
  WaMediaScript script;
  // By e-mail, then (chat_jid, message_id); the latest upload of a key wins.
  std::map<std::string, std::map<std::pair<std::string, std::string>, WaStoredMedium>> stored;

  // Hands out a copy, so the lock is not held while a request is being answered.
  WaMediaScript get() {
    std::lock_guard lock(mu);
    return script;
  }
};

// Keys ahead of a bad one have already gone to `add` when the error returns; the caller then drops
// its half-filled script.
std::expected<void, std::string> read_wa_keys(const std::string& name, const Json& value,
                                              const std::function<void(std::string)>& add) {
  if (!value.is_array()) return std::unexpected(name + " must be an array of keys");
  for (const auto& k : value) {
    if (!k.is_string()) return std::unexpected(name + " must be an array of keys");
    add(k.get<std::string>());
  }
  return {};
}

// Starts from an empty script, so members left out of the body fall back to their defaults instead
// of keeping earlier values. A `fail`, `status_batch_with` or `sink` of the wrong type ends in the
// last branch, reported as a bad key.
std::expected<WaMediaScript, std::string> parse_wa_media_script(const Json& body) {
  WaMediaScript s;
  for (const auto& [key, value] : body.items()) {
    // Default-constructed it holds success, so branches that never assign it pass the check at the
    // end of the loop.
    std::expected<void, std::string> read;
    if (key == "fail" && value.is_object()) {
      for (const auto& [k, text] : value.items()) {
        if (!text.is_string()) return std::unexpected("fail must be an object of key: error");
        s.fail[k] = text.get<std::string>();
      }
    } else if (key == "omit") {
      read = read_wa_keys(key, value, [&](std::string k) { s.omit.insert(std::move(k)); });
    } else if (key == "extra_uploaded") {
      read = read_wa_keys(key, value, [&](std::string k) { s.extra_uploaded.push_back(std::move(k)); });
    } else if (key == "drop_batch_with") {
      read = read_wa_keys(key, value, [&](std::string k) { s.drop_batch_with.insert(std::move(k)); });
    } else if (key == "status_batch_with" && value.is_object()) {
      for (const auto& [k, status] : value.items()) {
        // The type test must come first, since get<int>() throws on a string.
        if (!status.is_number_integer() || status.get<int>() < 100 || status.get<int>() > 599) {
          return std::unexpected("status_batch_with must be an object of key: status");
        }
        s.status_batch_with[k] = status.get<int>();
      }
    } else if (key == "sink" && value.is_boolean()) {
      s.sink = value.get<bool>();
    } else {
      return std::unexpected(fmt::format("bad wa-media-upload script key `{}`", key));
    }
    if (!read) return std::unexpected(read.error());
  }
  return s;
}

// Splits at the first bar: "12|a|b" gives message_id "12" and chat_jid "a|b". Without a bar the
// whole key is the message_id and chat_jid is empty.
Json wa_key_json(const std::string& key) {
  const auto bar = key.find('|');
  return Json{{"message_id", key.substr(0, bar)}, {"chat_jid", bar == std::string::npos ? "" : key.substr(bar + 1)}};
}

void wa_media_upload(ServiceState& state, WaMediaState& wa, const httplib::Request& req, httplib::Response& res,
                     const Json& read) {
  const auto email = authorized_email(state, req, res);
  if (!email) return;
  // Tested before the part order, so a form cut short gets 400 and not a 422 about missing parts.
  if (!read.value("body_complete", false)) return reply_detail(res, 400, "malformed or incomplete multipart body");
  const Json& parts = read["parts"];
  if (auto why = check_part_order(parts, kWaItemParts)) return reply_detail(res, 422, *why);
  const WaMediaScript script = wa.get();
  std::vector<std::string> keys;
  // Eight parts make two items: i is 0, then 4, and the keys come from parts 1 and 2, then 5 and
  // 6.
  for (std::size_t i = 0; i < parts.size(); i += kWaItemParts.size()) {
    keys.push_back(parts[i + 1]["value"].get<std::string>() + "|" + parts[i + 2]["value"].get<std::string>());
  }
  // A full pass of its own, so a drop key anywhere in the batch wins over a status key before it.
  // Both passes precede the storing, so such a batch leaves no records.
  for (const auto& key : keys) {
    if (script.drop_batch_with.contains(key)) return reset_connection(req);
  }
  for (const auto& key : keys) {
    if (const auto st = script.status_batch_with.find(key); st != script.status_batch_with.end()) {
      return reply_detail(res, st->second, fmt::format("scripted status for the batch holding {}", key));
    }
  }
  Json uploaded = Json::array();
  Json failed = Json::array();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    // Tested before `fail`, so a key in both sets is in neither list.
    if (script.omit.contains(key)) continue;
    Json entry = wa_key_json(key);
    if (const auto f = script.fail.find(key); f != script.fail.end()) {
      entry["error"] = f->second;
      failed.push_back(std::move(entry));
      continue;
    }
    if (!script.sink) {
      // Item i's file is at i times four: item 2 has part 8. The ids must be read from `entry`
      // before it is moved into `uploaded` below.
      const Json& file = parts[i * kWaItemParts.size()];
      std::lock_guard lock(wa.mu);
      wa.stored[*email][{entry["chat_jid"].get<std::string>(), entry["message_id"].get<std::string>()}] =
          WaStoredMedium{file["sha256"].get<std::string>(), file["length"].get<std::uint64_t>()};
    }
    uploaded.push_back(std::move(entry));
  }
  // Only the reply gets these keys; nothing is stored for them.
  for (const auto& key : script.extra_uploaded) uploaded.push_back(wa_key_json(key));
  reply_json(res, 200, Json{{"uploaded", uploaded}, {"failed", failed}});
}

}  // namespace

// The callbacks share ownership of the media state but hold `state` and `stop` by reference, so
// those two must outlive the routes.
std::function<void()> register_wa_media_endpoints(Router& router, ServiceState& state, StopSignal& stop,
                                                  Records& records) {
  auto wa_media = std::make_shared<WaMediaState>();
  records.add([wa_media](const Records::Entry& entry) {
    std::lock_guard lock(wa_media->mu);
    for (const auto& [email, media] : wa_media->stored) {
      Json& list = entry(email)["whatsapp"]["media"];
      for (const auto& [key, m] : media) {
        // The stored pair has the chat first, hence `second` for the message id.
        list.push_back(Json{{"message_id", key.second}, {"chat_jid", key.first}, {"sha256", m.sha256}, {"size", m.size}});
      }
    }
  });
  router.post_streamed(
      "whatsapp/media_upload",
      [wa_media, &stop](const httplib::Request& req, const httplib::ContentReader& content) {
        // Whether to hash is settled from the script in force before the form is read.
        return read_multipart_form(stop, req, content, FormReadOptions{.hash_files = !wa_media->get().sink});
      },
      [&state, wa_media](const httplib::Request& req, httplib::Response& res, const Json& read) {
        wa_media_upload(state, *wa_media, req, res, read);
      });
  router.control("POST", "wa-media-upload", [wa_media](const httplib::Request& req, httplib::Response& res) {
    const auto body = json::parse_strict(req.body);
    if (!body || !body->is_object()) return reply_detail(res, 400, "body must be a JSON object");
    // Parsed in full before the lock is taken, so a refused body leaves the previous script in
    // force.
    auto script = parse_wa_media_script(*body);
    if (!script) return reply_detail(res, 400, script.error());
    std::lock_guard lock(wa_media->mu);
    wa_media->script = std::move(*script);
    reply_json(res, 200, Json::object());
  });
  return [wa_media] {
    std::lock_guard lock(wa_media->mu);
    wa_media->script = {};
    wa_media->stored.clear();
  };
}

}  // namespace qm::fake
