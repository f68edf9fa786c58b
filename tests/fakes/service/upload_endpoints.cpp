/*
 * Takes in message stores and attachment uploads for signed-in accounts, and reports the sync
 * state derived from them. The handlers share one `UploadState`, which holds the two message
 * stores, the stored files' details, the completed chats and a script that makes chosen
 * attachments or batches fail. An attachment upload runs in two steps: the body is read as it
 * arrives into a JSON description of its parts, then `media_upload` authorizes, checks and answers
 * from that description. Control routes set the script, fixed sync states and sink mode; the
 * returned function resets all of it together with the WhatsApp media family.
 */
#include "fakes/service/upload_endpoints.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fakes/service/auth_endpoints.h"
#include "fakes/service/form_reader.h"
#include "fakes/service/message_count.h"
#include "fakes/service/message_store.h"
#include "fakes/service/records_endpoint.h"
#include "fakes/service/wa_media_endpoints.h"
#include "json/reader.h"

namespace qm::fake {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kNotConversations = "body must be a JSON array of conversations";
constexpr std::string_view kNotExport = "body must be an export object with conversations and sync_range";
// One uploaded item is these five parts in this order. `media_upload` uses the size as its stride
// and relies on the positions: the file is at offset 0 and its id at offset 1.
constexpr std::array<std::string_view, 5> kItemParts = {"files", "attachment_ids", "filenames", "latitudes",
                                                        "longitudes"};

// Scripted behaviour keyed by attachment id. The batch members act on the whole request when any
// of its ids matches; `reject`, `omit_s3_url` and `leave_out` act on single items in an otherwise
// normal reply.
struct Script {
  std::map<std::int64_t, std::string> reject;
  // These files are stored and reported as successes, but without their URL.
  std::set<std::int64_t> omit_s3_url;
  // These items are neither stored nor mentioned in the results.
  std::set<std::int64_t> leave_out;
  std::set<std::int64_t> drop_batch_with;
  std::map<std::int64_t, int> status_batch_with;
  std::uint64_t throttle_bytes_per_s = 0;
  // Concerns attachment uploads only; the message stores have their own switch, `store_sink_`.
  bool sink = false;

  Json to_json() const {
    Json r = Json::object();
    // Ids become text here because JSON object keys are strings; `parse_script` turns them back
    // into integers.
    for (const auto& [id, text] : reject) r[std::to_string(id)] = text;
    Json st = Json::object();
    for (const auto& [id, status] : status_batch_with) st[std::to_string(id)] = status;
    return Json{{"reject", r},
                {"omit_s3_url", omit_s3_url},
                {"leave_out", leave_out},
                {"drop_batch_with", drop_batch_with},
                {"status_batch_with", st},
                {"throttle_bytes_per_s", throttle_bytes_per_s},
                {"sink", sink}};
  }
};

struct StoredFile {
  std::string s3_url;
  std::string sha256;
  std::uint64_t length = 0;
  std::string filename;
  std::string content_type;
  // How often this id was uploaded for the account, so a test can tell a repeat from a first
  // upload.
  std::uint64_t uploads = 0;
};

class UploadState {
 public:
  // Returns a copy, so a request works with one consistent script even if a control call replaces
  // it meanwhile.
  Script script() const {
    std::lock_guard lock(mu_);
    return script_;
  }
  void set_script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // Sink mode: the store calls count their messages and keep nothing, for benchmarks.
  bool store_sink() const { return store_sink_.load(); }
  void set_store_sink(bool on) { store_sink_.store(on); }
  void set_sync_state(const std::string& email, const std::string& source, Json state) {
    std::lock_guard lock(mu_);
    sync_states_[{email, source}] = std::move(state);
  }
  // A state set through the control endpoint wins; else it is derived from the source's stores.
  Json sync_state(const std::string& email, const std::string& source) const {
    {
      // The lock covers only the lookup of a fixed state and is released before the message store
      // is asked.
      std::lock_guard lock(mu_);
      const auto it = sync_states_.find({email, source});
      if (it != sync_states_.end()) return it->second;
    }
    return source == "imessage" ? imessages.sync_state(email) : whatsapp.sync_state(email);
  }
  // The URL kept for (email, id), made on first upload.
  std::string store(const std::string& email, const std::string& account_id, std::int64_t id, StoredFile file) {
    std::lock_guard lock(mu_);
    // Creates an empty slot on the first upload; an empty URL is what marks a slot as new.
    auto& slot = files_[email][id];
    if (slot.s3_url.empty()) {
      // With account id 7, attachment 42 and a fresh counter the URL ends in /7/42/1. Uploading 42
      // again keeps that URL and does not advance the counter.
      slot.s3_url = fmt::format("https://storage.fake.invalid/imessage/{}/{}/{}", account_id, id, ++next_url_);
    }
    file.s3_url = slot.s3_url;
    // The new details replace the old ones, so the count is carried over first: 0 becomes 1 on the
    // first upload, then 2.
    file.uploads = slot.uploads + 1;
    slot = std::move(file);
    return slot.s3_url;
  }
  // {email: [{"attachment_id", "sha256", "size"}, ...]} by id.
  std::map<std::string, Json> attachment_records() const {
    std::lock_guard lock(mu_);
    std::map<std::string, Json> out;
    for (const auto& [email, files] : files_) {
      Json& list = out[email] = Json::array();
      for (const auto& [id, f] : files) list.push_back(Json{{"attachment_id", id}, {"sha256", f.sha256}, {"size", f.length}});
    }
    return out;
  }
  Json to_json() const {
    std::lock_guard lock(mu_);
    Json stored = Json::object();
    for (const auto& [email, files] : files_) {
      Json per = Json::object();
      for (const auto& [id, f] : files) {
        per[std::to_string(id)] = Json{{"s3_url", f.s3_url},
                                       {"sha256", f.sha256},
                                       {"length", f.length},
                                       {"filename", f.filename},
                                       {"content_type", f.content_type},
                                       {"uploads", f.uploads}};
      }
      stored[email] = std::move(per);
    }
    return Json{{"script", script_.to_json()}, {"stored", stored}};
  }
  // A chat's sync-complete signal, kept per account and source ("imessage" / "whatsapp").
  void complete_chat(const std::string& email, const std::string& source, const std::string& chat) {
    // Kept in a set, so a repeated signal for the same chat changes nothing.
    std::lock_guard lock(mu_);
    chats_complete_[email][source].insert(chat);
  }
  // {email: {"imessage": [chat, ...], "whatsapp": [...]}}, sorted.
  std::map<std::string, Json> chats_complete() const {
    std::lock_guard lock(mu_);
    std::map<std::string, Json> out;
    for (const auto& [email, sources] : chats_complete_) {
      // Both sources are listed from the start, so an account with one completed source still
      // shows an empty array for the other.
      Json per{{"imessage", Json::array()}, {"whatsapp", Json::array()}};
      for (const auto& [source, chats] : sources) {
        for (const auto& chat : chats) per[source].push_back(chat);
      }
      out[email] = std::move(per);
    }
    return out;
  }
  // The message stores and the atomic flag are reset before `mu_` is taken, as it does not guard
  // them. `next_url_` keeps counting, so a file uploaded after a reset gets a URL not handed out
  // before.
  void reset() {
    imessages.reset();
    whatsapp.reset();
    store_sink_.store(false);
    std::lock_guard lock(mu_);
    script_ = {};
    sync_states_.clear();
    files_.clear();
    chats_complete_.clear();
  }

  // Public because handlers call the stores directly, without going through `mu_`.
  MessageStore imessages{MessageIdKind::Integer};
  MessageStore whatsapp{MessageIdKind::Text};

 private:
  mutable std::mutex mu_;
  // Atomic rather than guarded by `mu_`, because each store request reads it, both for its handler
  // and for its log entry.
  std::atomic<bool> store_sink_{false};
  Script script_;
  // By (e-mail, source). An entry hides the derived state until `reset` removes it.
  std::map<std::pair<std::string, std::string>, Json> sync_states_;
  std::map<std::string, std::map<std::int64_t, StoredFile>> files_;
  std::uint64_t next_url_ = 0;
  std::map<std::string, std::map<std::string, std::set<std::string>>> chats_complete_;
};

// The whole text must be one integer that fits 64 bits: "42" and "-42" parse, while "", "42x", "
// 42" and "+42" give nullopt.
std::optional<std::int64_t> parse_id(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Reads the form as it arrives, at most at the script's rate.
Json read_form(const UploadState& uploads, StopSignal& stop, const httplib::Request& req,
               const httplib::ContentReader& content) {
  // The script is read once, before the body, so a change during an upload does not alter the rate
  // of one already running.
  const Script script = uploads.script();
  return read_multipart_form(stop, req, content,
                             FormReadOptions{.throttle_bytes_per_s = script.throttle_bytes_per_s, .hash_files = !script.sink});
}

// `read` is what `read_form` returned, so the body has been consumed by now. The checks run in
// order: authorization, complete body, part order, ids, then scripted batch faults. Each of them
// returns before anything is stored, so a refused batch leaves no files behind.
void media_upload(ServiceState& state, UploadState& uploads, const httplib::Request& req, httplib::Response& res,
                  const Json& read) {
  std::string email;
  std::string account_id;
  // Carries the refusal out of the lambda, whose return leaves only the lambda and not this
  // function.
  std::optional<Rejection> rejected;
  state.with([&](ServiceData& data) {
    auto account = authorize(data, req);
    if (!account) {
      rejected = account.error();
      return;
    }
    email = (*account)->value("email", "");
    account_id = (*account)->contains("id") ? (*(*account))["id"].dump() : email;
  });
  if (rejected) return reply_detail(res, rejected->status, rejected->detail);
  if (!read.value("body_complete", false)) return reply_detail(res, 400, "malformed or incomplete multipart body");
  const Json& parts = read["parts"];
  // The loops below step five parts at a time and index inside each group without bounds checks,
  // so they depend on this check having passed.
  if (auto why = check_part_order(parts, kItemParts)) return reply_detail(res, 422, *why);

  const Script script = uploads.script();
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < parts.size(); i += kItemParts.size()) {
    // Ids are parsed for the whole batch first, so a bad last id prevents earlier files from being
    // stored. The message counts parts from 1: the first item's id is part 2, the second's is part
    // 7.
    const auto id = parse_id(parts[i + 1]["value"].get<std::string>());
    if (!id) return reply_detail(res, 422, fmt::format("attachment_ids part {} is not an integer", i + 2));
    ids.push_back(*id);
  }
  // Batches are scripted by what they hold, since concurrent batches arrive in any order.
  for (const std::int64_t id : ids) {
    // Dropping is tested for every id before any scripted status, so a batch that matches both is
    // dropped.
    if (script.drop_batch_with.contains(id)) return reset_connection(req);
  }
  for (const std::int64_t id : ids) {
    // If several ids have a status, the first one in batch order decides.
    if (const auto st = script.status_batch_with.find(id); st != script.status_batch_with.end()) {
      return reply_detail(res, st->second, fmt::format("scripted status for the batch holding {}", id));
    }
  }

  Json results = Json::array();
  for (std::size_t i = 0; i < parts.size(); i += kItemParts.size()) {
    const Json& file = parts[i];
    // There is one id for each group of five parts: at i = 10 this reads ids[2].
    const std::optional<std::int64_t> id = ids[i / kItemParts.size()];
    // Tested before `reject`, so an id named in both yields no result at all.
    if (script.leave_out.contains(*id)) continue;
    // The item fails with the scripted text and is not stored, while the reply as a whole stays
    // 200.
    if (const auto r = script.reject.find(*id); r != script.reject.end()) {
      results.push_back(Json{{"attachment_id", *id}, {"success", false}, {"error", r->second}});
      continue;
    }
    std::string url;
    // Sink mode keeps no record, so the URL is made from the id alone and repeats are not counted.
    if (script.sink) {
      url = fmt::format("https://storage.fake.invalid/sink/{}", *id);
    } else {
      // The empty URL and the zero count are placeholders that `store` fills in from the slot.
      url = uploads.store(email, account_id, *id,
                          StoredFile{"", file["sha256"].get<std::string>(), file["length"].get<std::uint64_t>(),
                                     file["filename"].get<std::string>(),
                                     file["content_type"].is_null() ? "" : file["content_type"].get<std::string>(), 0});
    }
    Json item{{"attachment_id", *id}, {"success", true}};
    if (!script.omit_s3_url.contains(*id)) item["s3_url"] = url;
    results.push_back(std::move(item));
  }
  reply_json(res, 200,
             Json{{"success", true},
                  {"message", fmt::format("Stored {} files", parts.size() / kItemParts.size())},
                  {"results", results},
                  {"errors", Json::array()}});
}

// A store call in sink mode: answered with its count, nothing parsed or kept. `opening` is the
// body's first character the keeping store would accept.
void sink_store(ServiceState& state, const httplib::Request& req, httplib::Response& res, char opening,
                std::string_view refusal) {
  // Authorization still applies in sink mode, and on failure the reply is already written.
  if (!authorized_email(state, req, res)) return;
  // Looks past JSON whitespace to the first character, which cheaply catches a body of the wrong
  // kind: '[' is expected for iMessage and '{' for WhatsApp. An empty or blank body is refused as
  // well.
  const auto first = req.body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || req.body[first] != opening) return reply_detail(res, 422, refusal);
  reply_json(res, 200, Json{{"stored", count_store_messages(req.body)}});
}

// Takes a JSON array of conversations, with the covered time window in the query string. The shape
// of every conversation is checked before the store is called, so one without a messages array
// refuses the whole body and nothing is kept.
void store_windows(ServiceState& state, UploadState& uploads, const httplib::Request& req, httplib::Response& res) {
  if (uploads.store_sink()) return sink_store(state, req, res, '[', kNotConversations);
  const auto email = authorized_email(state, req, res);
  if (!email) return;
  auto body = json::parse_strict(req.body);
  if (!body || !body->is_array()) return reply_detail(res, 422, kNotConversations);
  // Counts the messages received in this body, repeats included; this is the number reported as
  // stored.
  std::uint64_t messages = 0;
  for (const auto& conv : *body) {
    if (!conv.is_object() || !conv.contains("messages") || !conv["messages"].is_array()) {
      return reply_detail(res, 422, "every conversation needs a messages array");
    }
    messages += conv["messages"].size();
  }
  std::optional<StoreWindow> window;
  // Only `target_to` makes a window; without it the other two parameters are ignored. A missing
  // `target_from` leaves the start open, and `range_complete` is true only for the exact text
  // "true".
  if (req.has_param("target_to")) {
    window = StoreWindow{req.has_param("target_from") ? std::optional(req.get_param_value("target_from")) : std::nullopt,
                         req.get_param_value("target_to"), req.get_param_value("range_complete") == "true"};
  }
  if (auto why = uploads.imessages.store(*email, window, *body)) return reply_detail(res, 422, *why);
  reply_json(res, 200, Json{{"stored", messages}});
}

// The WhatsApp store takes one export object: {"source", "conversations": [...], "sync_range"}.
void whatsapp_store(ServiceState& state, UploadState& uploads, const httplib::Request& req, httplib::Response& res) {
  // Checked before any parsing, since sparing large bodies that cost is the point of sink mode.
  if (uploads.store_sink()) return sink_store(state, req, res, '{', kNotExport);
  const auto email = authorized_email(state, req, res);
  if (!email) return;
  auto body = json::parse_strict(req.body);
  if (!body || !body->is_object() || !body->contains("conversations") || !(*body)["conversations"].is_array() ||
      !body->contains("sync_range") || !(*body)["sync_range"].is_object()) {
    return reply_detail(res, 422, kNotExport);
  }
  std::uint64_t messages = 0;
  for (const auto& conv : (*body)["conversations"]) {
    if (!conv.is_object() || !conv.contains("messages") || !conv["messages"].is_array()) {
      return reply_detail(res, 422, "every conversation needs a messages array");
    }
    messages += conv["messages"].size();
  }
  const Json& range = (*body)["sync_range"];
  // Types are checked here because the reads below would throw on a wrong one. Unlike in
  // `store_windows`, the window is required.
  if (!range.contains("target_to") || !range["target_to"].is_string() ||
      (range.contains("target_from") && !range["target_from"].is_null() && !range["target_from"].is_string()) ||
      (range.contains("range_complete") && !range["range_complete"].is_boolean())) {
    return reply_detail(res, 422, "sync_range needs a target_to text, a target_from text or null, a range_complete bool");
  }
  // A null `target_from` and a missing one both mean an open start.
  const StoreWindow window{range.contains("target_from") && range["target_from"].is_string()
                               ? std::optional(range["target_from"].get<std::string>())
                               : std::nullopt,
                           range["target_to"].get<std::string>(), range.value("range_complete", false)};
  if (auto why = uploads.whatsapp.store(*email, window, (*body)["conversations"])) return reply_detail(res, 422, *why);
  reply_json(res, 200, Json{{"stored", messages}});
}

void sync_state(ServiceState& state, const UploadState& uploads, const std::string& source, const httplib::Request& req,
                httplib::Response& res) {
  auto email = authorized_email(state, req, res);
  if (!email) return;
  reply_json(res, 200, uploads.sync_state(*email, source));
}

// On nullopt the 400 reply has been written, so the caller must return without replying again.
std::optional<Json> control_body(const httplib::Request& req, httplib::Response& res) {
  auto parsed = json::parse_strict(req.body);
  if (!parsed || !parsed->is_object()) {
    reply_detail(res, 400, "body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Starts from an empty script, so a posted script replaces the old one rather than adding to it,
// and {} clears every rule. The caller installs the result only on success, so a bad key or value
// leaves the running script in force.
std::expected<Script, std::string> parse_script(const Json& body) {
  Script s;
  for (const auto& [key, value] : body.items()) {
    if (key == "reject") {
      if (!value.is_object()) return std::unexpected("reject must be an object of id: text");
      for (const auto& [id, text] : value.items()) {
        const auto parsed = parse_id(id);
        // Object keys arrive as text, so each must parse completely as an integer id.
        if (!parsed || !text.is_string()) return std::unexpected("reject must be an object of id: text");
        s.reject[*parsed] = text.get<std::string>();
      }
    } else if (key == "omit_s3_url") {
      if (!value.is_array()) return std::unexpected("omit_s3_url must be an array of ids");
      for (const auto& id : value) {
        if (!id.is_number_integer()) return std::unexpected("omit_s3_url must be an array of ids");
        s.omit_s3_url.insert(id.get<std::int64_t>());
      }
    } else if (key == "leave_out" || key == "drop_batch_with") {
      if (!value.is_array()) return std::unexpected(key + " must be an array of ids");
      // Both keys hold plain id arrays and differ only in the set they fill. Repeated ids
      // collapse.
      auto& into = key == "leave_out" ? s.leave_out : s.drop_batch_with;
      for (const auto& id : value) {
        if (!id.is_number_integer()) return std::unexpected(key + " must be an array of ids");
        into.insert(id.get<std::int64_t>());
      }
    } else if (key == "status_batch_with") {
      if (!value.is_object()) return std::unexpected("status_batch_with must be an object of id: status");
      for (const auto& [id, status] : value.items()) {
        const auto parsed = parse_id(id);
        // Only the three-digit range 100 to 599 is accepted, so 99 and 600 are refused.
        if (!parsed || !status.is_number_integer() || status.get<int>() < 100 || status.get<int>() > 599) {
          return std::unexpected("status_batch_with must be an object of id: status");
        }
        s.status_batch_with[*parsed] = status.get<int>();
      }
    } else if (key == "throttle_bytes_per_s") {
      if (!value.is_number_unsigned()) return std::unexpected("throttle_bytes_per_s must be a positive integer");
      s.throttle_bytes_per_s = value.get<std::uint64_t>();
    } else if (key == "sink") {
      if (!value.is_boolean()) return std::unexpected("sink must be a boolean");
      s.sink = value.get<bool>();
    } else {
      return std::unexpected(fmt::format("unknown media-upload script key `{}`", key));
    }
  }
  return s;
}

// The stores' messages and windows and the attachments, for GET /_fake/records.
void add_upload_records(Records& records, const std::shared_ptr<const UploadState>& uploads) {
  // The callback holds a share of the state and reads it each time it runs, so the records show
  // what is stored at that moment.
  records.add([uploads](const Records::Entry& entry) {
    const auto add_source = [&](const MessageStore& store, const char* source, const char* list) {
      // Values are moved out of what `records()` returns to avoid copying large message lists.
      for (auto& [email, r] : store.records()) {
        Json& e = entry(email);
        e[source][list] = std::move(r.messages);
        for (auto& window : r.windows) {
          // Windows of both sources go into one list per account, so each is tagged with its
          // source, placed first in key order.
          Json w{{"source", source}};
          for (auto& [key, value] : window.items()) w[key] = std::move(value);
          e["windows"].push_back(std::move(w));
        }
      }
    };
    add_source(uploads->imessages, "imessage", "messages");
    add_source(uploads->whatsapp, "whatsapp", "messages");
    for (auto& [email, list] : uploads->attachment_records()) entry(email)["imessage"]["attachments"] = std::move(list);
    for (auto& [email, chats] : uploads->chats_complete()) entry(email)["chats_complete"] = std::move(chats);
  });
}

}  // namespace

std::function<void()> register_upload_endpoints(Router& router, ServiceState& state, StopSignal& stop,
                                                Records& records) {
  // Shared by every handler, the records callback and the returned reset function. `state` and
  // `stop` are captured by reference instead, so both must outlive the router's handlers.
  auto uploads = std::make_shared<UploadState>();
  add_upload_records(records, uploads);

  router.get("imessages/sync-state",
             [&state, uploads](const auto& req, auto& res) { sync_state(state, *uploads, "imessage", req, res); });
  router.get("whatsapp/sync-state",
             [&state, uploads](const auto& req, auto& res) { sync_state(state, *uploads, "whatsapp", req, res); });
  // Streamed so that the script's rate applies while the body arrives. The first function returns
  // the description that is logged, the second answers from it.
  router.post_streamed(
      "imessages/media_upload/windows",
      [uploads, &stop](const httplib::Request& req, const httplib::ContentReader& content) {
        return read_form(*uploads, stop, req, content);
      },
      [&state, uploads](const httplib::Request& req, httplib::Response& res, const Json& read) {
        media_upload(state, *uploads, req, res, read);
      });

  // Evaluated per request, so the control switch moves both message store routes to short log
  // entries and to counting at the same time.
  const auto sinking = [uploads] { return uploads->store_sink(); };
  router.post(
      "imessages/store/windows",
      [&state, uploads](const auto& req, auto& res) { store_windows(state, *uploads, req, res); }, sinking);
  // The group is (.+), so a chat id containing slashes still matches and reaches `complete_chat`
  // whole.
  router.post("imessages/chats/(.+)/sync-complete", [&state, uploads](const auto& req, auto& res) {
    if (const auto email = authorized_email(state, req, res)) {
      uploads->complete_chat(*email, "imessage", req.matches[1]);
      reply_json(res, 200, Json::object());
    }
  });
  // The WhatsApp media family keeps its own state and hands back its own reset, which the function
  // returned below must call too.
  auto reset_wa_media = register_wa_media_endpoints(router, state, stop, records);
  router.post(
      "whatsapp/store", [&state, uploads](const auto& req, auto& res) { whatsapp_store(state, *uploads, req, res); },
      sinking);
  router.post("whatsapp/chats/(.+)/sync-complete", [&state, uploads](const auto& req, auto& res) {
    if (const auto email = authorized_email(state, req, res)) {
      uploads->complete_chat(*email, "whatsapp", req.matches[1]);
      reply_json(res, 200, Json::object());
    }
  });

  router.control("POST", "sync-state", [uploads](const httplib::Request& req, httplib::Response& res) {
    const auto body = control_body(req, res);
    if (!body) return;
    // `find` gives the end iterator for a missing key, which is tested before any dereference.
    // `source` needs no type check, since a value that is not a string equals neither name.
    const auto email = body->find("email");
    const auto source = body->find("source");
    if (email == body->end() || !email->is_string() || source == body->end() ||
        (*source != "imessage" && *source != "whatsapp") || !body->contains("state")) {
      return reply_detail(res, 400, R"(expected {"email": "...", "source": "imessage"|"whatsapp", "state": ...})");
    }
    uploads->set_sync_state(email->get<std::string>(), source->get<std::string>(), (*body)["state"]);
    reply_json(res, 200, Json{{"ok", true}});
  });
  router.control("POST", "media-upload", [uploads](const httplib::Request& req, httplib::Response& res) {
    const auto body = control_body(req, res);
    if (!body) return;
    auto script = parse_script(*body);
    if (!script) return reply_detail(res, 400, script.error());
    uploads->set_script(std::move(*script));
    reply_json(res, 200, uploads->to_json());
  });
  router.control("POST", "store-sink", [uploads](const httplib::Request& req, httplib::Response& res) {
    const auto body = control_body(req, res);
    if (!body) return;
    const auto sink = body->find("sink");
    // The size test refuses extra keys, so a misspelt or unsupported setting is reported rather
    // than ignored.
    if (body->size() != 1 || sink == body->end() || !sink->is_boolean()) {
      return reply_detail(res, 400, R"(expected {"sink": true|false})");
    }
    uploads->set_store_sink(sink->get<bool>());
    reply_json(res, 200, Json{{"sink", uploads->store_sink()}});
  });
  router.control("GET", "imessage-store",
                 [uploads](const auto&, auto& res) { reply_json(res, 200, uploads->imessages.to_json()); });
  router.control("GET", "media-upload",
                 [uploads](const auto&, auto& res) { reply_json(res, 200, uploads->to_json()); });

  // Empties both families in one call, so callers need to keep only this function.
  return [uploads, reset_wa_media] {
    uploads->reset();
    reset_wa_media();
  };
}

}  // namespace qm::fake
