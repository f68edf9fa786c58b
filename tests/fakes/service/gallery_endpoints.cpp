/*
 * Serves a per-account photo gallery: which asset ids the service lists, whether the source is
 * connected, and what was uploaded. Registration creates one GalleryState that the route handlers,
 * the records callback and the returned reset function share, each access going through its mutex.
 * Multipart bodies are first reduced to JSON parts by the form reader; the handlers then
 * authorize, check the parts, and only then change the state. Control requests bypass the account
 * check and seed or show the same state directly.
 */
#include "fakes/service/gallery_endpoints.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/service/auth_endpoints.h"
#include "fakes/service/form_reader.h"
#include "json/reader.h"

namespace qm::fake {
namespace {

using Json = nlohmann::ordered_json;

// The order matters: the upload handler reads the file at offset 0 and the asset id at offset 2 of
// each group.
constexpr std::array<std::string_view, 5> kGalleryPhotoParts = {"upload_images", "taken_dates", "asset_id",
                                                                "latitude", "longitude"};
// These come once per form, after all photos. Their names and kind are checked, but their values
// are not used.
constexpr std::array<std::string_view, 3> kGalleryTrailingParts = {"sync_progress", "upload_count", "total_count"};

struct GalleryUpload {
  std::string sha256;
  std::uint64_t length = 0;
  std::string filename;
  std::string content_type;
};

// Uploads and contents are counted apart: a new upload under a known asset id replaces the entry
// in uploads, while the earlier content stays in contents with its record id.
struct GalleryAccount {
  std::set<std::string> seeded;
  bool connected = false;
  std::map<std::string, GalleryUpload> uploads;  // by asset id
  std::map<std::string, std::int64_t> contents;  // sha256 -> record id, each content once
};

// Public members take the lock themselves, and the mutex is not recursive, so they must not call
// each other; shared work belongs in a private helper that expects the lock to be held.
class GalleryState {
 public:
  // An absent argument leaves that part of the account as it was, and uploads are not touched. An
  // unknown e-mail creates the account.
  void seed(const std::string& email, const std::optional<std::set<std::string>>& ids, std::optional<bool> connected) {
    std::lock_guard lock(mu_);
    auto& account = accounts_[email];
    if (ids) account.seeded = *ids;
    if (connected) account.connected = *connected;
  }
  void set_connected(const std::string& email, bool connected) {
    std::lock_guard lock(mu_);
    accounts_[email].connected = connected;
  }
  Json listed(const std::string& email) const {
    std::lock_guard lock(mu_);
    return Json(listed_ids(email));
  }
  bool connected(const std::string& email) const {
    std::lock_guard lock(mu_);
    // Looks up with find instead of operator[], so that asking about an unknown account reports
    // false without creating it.
    const auto it = accounts_.find(email);
    return it != accounts_.end() && it->second.connected;
  }
  // The record id of the content, made on its first upload.
  std::int64_t store(const std::string& email, const std::string& asset_id, GalleryUpload upload) {
    std::lock_guard lock(mu_);
    auto& account = accounts_[email];
    // The id is taken from the counter only when the hash is new to this account: the first
    // content gets 1, a different one 2, and the first again returns 1. The counter is shared by
    // all accounts, so equal bytes in two accounts get two ids. The hash is copied as the key
    // before upload is moved from below.
    auto [it, added] = account.contents.try_emplace(upload.sha256, next_id_);
    if (added) ++next_id_;
    account.uploads[asset_id] = std::move(upload);
    return it->second;
  }
  Json to_json() const {
    std::lock_guard lock(mu_);
    Json out = Json::object();
    for (const auto& [email, account] : accounts_) {
      Json uploads = Json::object();
      for (const auto& [id, u] : account.uploads) {
        uploads[id] = Json{{"sha256", u.sha256}, {"length", u.length}, {"filename", u.filename},
                           {"content_type", u.content_type}};
      }
      out[email] = Json{{"asset_ids", listed_ids(email)},
                        {"connected", account.connected},
                        {"uploads", uploads},
                        {"contents", account.contents.size()}};
    }
    return out;
  }
  // {email: [{"asset_id", "sha256", "size"}, ...]} by asset id.
  std::map<std::string, Json> photo_records() const {
    std::lock_guard lock(mu_);
    std::map<std::string, Json> out;
    for (const auto& [email, account] : accounts_) {
      // An account without uploads still gets an entry, with an empty list.
      Json& list = out[email] = Json::array();
      for (const auto& [id, u] : account.uploads) list.push_back(Json{{"asset_id", id}, {"sha256", u.sha256}, {"size", u.length}});
    }
    return out;
  }
  void reset() {
    std::lock_guard lock(mu_);
    // next_id_ keeps counting, so record ids handed out before a reset are not given out again.
    accounts_.clear();
  }

 private:
  // The caller must hold mu_. Joining seeded and uploaded ids in a set removes duplicates and
  // sorts them: seeded b, a and uploaded b give a, b.
  std::vector<std::string> listed_ids(const std::string& email) const {
    const auto it = accounts_.find(email);
    if (it == accounts_.end()) return {};
    std::set<std::string> ids = it->second.seeded;
    for (const auto& [id, upload] : it->second.uploads) ids.insert(id);
    return {ids.begin(), ids.end()};
  }

  mutable std::mutex mu_;
  std::map<std::string, GalleryAccount> accounts_;
  std::int64_t next_id_ = 1;
};

// Why the parts are not groups of five photo parts followed by the three trailing ones, or nothing.
std::optional<std::string> gallery_form_problem(const Json& parts) {
  // The minimum is tested first because the sizes are unsigned and the subtraction would wrap for
  // fewer than three parts. 3 parts mean no photo and pass, 13 mean two photos, and 9 leave 6,
  // which is no multiple of five.
  if (parts.size() < kGalleryTrailingParts.size() ||
      (parts.size() - kGalleryTrailingParts.size()) % kGalleryPhotoParts.size() != 0) {
    return fmt::format("expected five parts per photo and three trailing parts, got {} parts", parts.size());
  }
  const std::size_t photo_parts = parts.size() - kGalleryTrailingParts.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // With 13 parts, photo_parts is 10: index 7 maps to asset_id (7 % 5 = 2), and index 10 to the
    // first trailing name.
    const std::string_view want = i < photo_parts ? kGalleryPhotoParts[i % kGalleryPhotoParts.size()]
                                                  : kGalleryTrailingParts[i - photo_parts];
    if (parts[i]["name"] != want) {
      return fmt::format("part {} is `{}`, expected `{}`", i + 1, parts[i]["name"].get<std::string>(), want);
    }
    // A part counts as a file when it has a file name, so an image sent without one is refused
    // here.
    const bool file = !parts[i]["filename"].is_null();
    if (file != (want == "upload_images")) return fmt::format("part {} (`{}`) has the wrong kind", i + 1, want);
  }
  return std::nullopt;
}

// The body has already been read when this runs, so the checks only decide the reply: account
// first, then completeness, then the shape of the form. Photos are stored after all checks passed,
// so a refused form leaves no photo behind.
void gallery_upload_with_status(ServiceState& state, GalleryState& gallery, const httplib::Request& req,
                                httplib::Response& res, const Json& read) {
  const auto email = authorized_email(state, req, res);
  if (!email) return;
  // A body that was not multipart is refused here too, since the form reader marks it as
  // incomplete.
  if (!read.value("body_complete", false)) return reply_detail(res, 400, "malformed or incomplete multipart body");
  const Json& parts = read["parts"];
  if (auto why = gallery_form_problem(parts)) return reply_detail(res, 422, *why);

  Json data = Json::array();
  const std::size_t photo_parts = parts.size() - kGalleryTrailingParts.size();
  for (std::size_t i = 0; i < photo_parts; i += kGalleryPhotoParts.size()) {
    const Json& file = parts[i];
    // The form check has established that this is a text part and the one above a file part, so
    // the value and the file name are strings, not null.
    const std::string asset_id = parts[i + 2]["value"].get<std::string>();
    const std::string sha = file["sha256"].is_null() ? "" : file["sha256"].get<std::string>();
    const std::int64_t id = gallery.store(
        *email, asset_id,
        GalleryUpload{sha, file["length"].get<std::uint64_t>(), file["filename"].get<std::string>(),
                      file["content_type"].is_null() ? "" : file["content_type"].get<std::string>()});
    // One entry per photo in the order sent, so photos with equal bytes appear separately but with
    // the same id.
    data.push_back(Json{{"id", id},
                        {"asset_id", asset_id},
                        {"s3_uri", fmt::format("https://storage.fake.invalid/gallery/{}?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                                               "&X-Amz-Signature={}",
                                               id, sha.substr(0, 32))},
                        {"sha256", sha}});
  }
  reply_json(res, 200, Json{{"success", true}, {"data", data}, {"message", "ok"}});
}

// When it returns nothing, the 400 reply is already written and the caller must just return.
std::optional<Json> gallery_control_body(const httplib::Request& req, httplib::Response& res) {
  auto parsed = json::parse_strict(req.body);
  if (!parsed || !parsed->is_object()) {
    reply_detail(res, 400, "body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

std::function<void()> register_gallery_endpoints(Router& router, ServiceState& state, StopSignal& stop,
                                                 Records& records) {
  // Handlers share ownership of the gallery, but state and stop are captured by reference and must
  // outlive them.
  auto gallery = std::make_shared<GalleryState>();
  records.add([gallery](const Records::Entry& entry) {
    // photo_records returns a copy, so the gallery's lock is no longer held while entry runs, and
    // the lists can be moved out.
    for (auto& [email, list] : gallery->photo_records()) entry(email)["gallery"]["photos"] = std::move(list);
  });

  router.get("gallery/sync-state", [&state, gallery](const auto& req, auto& res) {
    if (auto email = authorized_email(state, req, res)) reply_json(res, 200, Json{{"asset_ids", gallery->listed(*email)}});
  });
  router.get("data-sources/status", [&state, gallery](const auto& req, auto& res) {
    if (auto email = authorized_email(state, req, res)) {
      reply_json(res, 200, Json{{"gallery", {{"connected", gallery->connected(*email)}}}});
    }
  });
  const auto read = [&stop](const httplib::Request& req, const httplib::ContentReader& content) {
    return read_multipart_form(stop, req, content, FormReadOptions{});
  };
  router.post_streamed("gallery/upload", read,
                       [&state, gallery](const httplib::Request& req, httplib::Response& res, const Json& form) {
                         const auto email = authorized_email(state, req, res);
                         if (!email) return;
                         // Stays empty when no text part of that name came, which is told apart
                         // from "false". A file part has a null value and is skipped; if the name
                         // repeats, the last one wins, and any text but "true" means false.
                         std::optional<bool> flag;
                         for (const auto& part : form["parts"]) {
                           if (part["name"] == "is_connected" && part["value"].is_string()) {
                             flag = part["value"] == "true";
                           }
                         }
                         if (!flag) return reply_detail(res, 422, "expected the text part is_connected");
                         gallery->set_connected(*email, *flag);
                         reply_json(res, 200, Json{{"success", true}});
                       });
  router.post_streamed("gallery/upload_with_status", read,
                       [&state, gallery](const httplib::Request& req, httplib::Response& res, const Json& form) {
                         gallery_upload_with_status(state, *gallery, req, res, form);
                       });

  router.control("POST", "gallery", [gallery](const httplib::Request& req, httplib::Response& res) {
    const auto body = gallery_control_body(req, res);
    if (!body) return;
    const auto email = body->find("email");
    if (email == body->end() || !email->is_string()) return reply_detail(res, 400, R"(expected {"email": "...", ...})");
    // An absent key stays empty and changes nothing, while an empty array replaces the seeded ids
    // with none.
    std::optional<std::set<std::string>> ids;
    if (const auto it = body->find("asset_ids"); it != body->end()) {
      if (!it->is_array()) return reply_detail(res, 400, "asset_ids must be an array of strings");
      ids.emplace();
      for (const auto& id : *it) {
        if (!id.is_string()) return reply_detail(res, 400, "asset_ids must be an array of strings");
        ids->insert(id.get<std::string>());
      }
    }
    std::optional<bool> connected;
    if (const auto it = body->find("connected"); it != body->end()) {
      if (!it->is_boolean()) return reply_detail(res, 400, "connected must be a boolean");
      connected = it->get<bool>();
    }
    // Called only after every key was checked, so a 400 leaves the account unchanged.
    gallery->seed(email->get<std::string>(), ids, connected);
    reply_json(res, 200, gallery->to_json());
  });
  router.control("GET", "gallery", [gallery](const auto&, auto& res) { reply_json(res, 200, gallery->to_json()); });

  return [gallery] { gallery->reset(); };
}

}  // namespace qm::fake
