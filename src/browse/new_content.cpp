/*
 * Counts new messages, message media and gallery photos of a backup and returns them as JSON. The
 * command first gathers its inputs (ledger, cutoffs, window bounds, user id, uploaded asset ids)
 * and then passes them to a job that reads the local databases. The job counts both message
 * sources, collecting the dates of their media, and afterwards subtracts the gallery photos that
 * pair with one of those dates. A failed message count fails the whole call, while failures on the
 * gallery side only make the photo figure less exact.
 */
#include "browse/new_content.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include "auth/sync_window.h"
#include "browse/browse_state.h"
#include "browse/chat_listing.h"
#include "browse/count_job.h"
#include "browse/imessage_new_counts.h"
#include "browse/whatsapp_new_counts.h"
#include "db/cache_db.h"
#include "gallery/gallery_albums.h"
#include "gallery/gallery_synced_store.h"
#include "gallery/gallery_upload_service.h"
#include "log/log.h"
#include "sync/ledger_steps.h"

namespace qm::browse {

namespace {

constexpr std::string_view kNewContentLog = "parse::new_content";

// "NN" of exactly `width` digits at `pos`.
std::optional<int> nc_digits(std::string_view s, std::size_t pos, std::size_t width) {
  // The bounds check comes first, so a field that runs past the end gives nothing instead of
  // reading beyond the view.
  if (pos + width > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    // Only plain digits pass, so a sign or a space inside a field rejects the whole date.
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Database, "db.unspecified", operation "unknown", the step's own text with nothing after it.
error::AppError nc_count_failed(std::string message) {
  error::AppError e =
      error::AppError::make(error::ErrorKind::Database, error::codes::db_unspecified, std::move(message));
  e.operation = "unknown";
  return e;
}

}  // namespace

nlohmann::ordered_json to_json(const NewContentTotals& t) {
  return nlohmann::ordered_json{{"imessageMessages", t.imessageMessages},
                                {"imessageMedia", t.imessageMedia},
                                {"whatsappMessages", t.whatsappMessages},
                                {"whatsappMedia", t.whatsappMedia},
                                {"photos", t.photos}};
}

std::optional<std::int64_t> photo_taken_unix(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  const auto year = nc_digits(s, 0, 4);
  const auto month = nc_digits(s, 5, 2);
  const auto day = nc_digits(s, 8, 2);
  const auto hour = nc_digits(s, 11, 2);
  const auto minute = nc_digits(s, 14, 2);
  const auto second = nc_digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s.size() > 19) {
    // The fraction needs one to nine digits: size 20 would be a bare dot, and 29 is 19 characters,
    // the dot and nine digits. A zone suffix such as "Z" is rejected here too.
    if (s[19] != '.' || s.size() == 20 || s.size() > 29) return std::nullopt;
    for (const char c : s.substr(20)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                        std::chrono::day{static_cast<unsigned>(*day)}};
  // The calendar check refuses dates such as 30 February, and a leap second written as 60 is
  // refused as well.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const auto days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // Days since 1970 times 86,400 plus the time of day: "1970-01-02T00:00:01.5" gives 1 * 86,400 +
  // 1 = 86,401.
  return static_cast<std::int64_t>(days) * 86'400 + *hour * 3600 + *minute * 60 + *second;
}

// Greedy matching, so the order of the media dates decides who gets a contested photo. With media
// dates 100 and 105, photos at 110 (position 0) and 95 (position 1) and a tolerance of 20, date
// 100 takes 95 at distance 5, then 105 finds that one taken and takes 110; the result is {1, 0}.
// Both spans must use the same unit and epoch.
std::vector<std::size_t> match_photo_dates(std::span<const std::int64_t> media_dates,
                                           std::span<const std::optional<std::int64_t>> photo_dates,
                                           std::int64_t tolerance_s) {
  struct Photo {
    std::int64_t date;
    std::size_t position;
    bool taken;
  };
  std::vector<Photo> photos;
  for (std::size_t i = 0; i < photo_dates.size(); ++i) {
    // The original position is kept with the date, because sorting loses the candidate order that
    // the result refers to.
    if (photo_dates[i]) photos.push_back({*photo_dates[i], i, false});
  }
  std::sort(photos.begin(), photos.end(),
            [](const Photo& a, const Photo& b) { return std::tie(a.date, a.position) < std::tie(b.date, b.position); });
  std::vector<std::size_t> taken;
  for (const std::int64_t d : media_dates) {
    // The sorted dates let the search start at the first photo not older than d minus the
    // tolerance; the loop below stops at the first one past the other end. Both ends are
    // inclusive.
    auto it = std::lower_bound(photos.begin(), photos.end(), d - tolerance_s,
                               [](const Photo& p, std::int64_t v) { return p.date < v; });
    Photo* best = nullptr;
    std::int64_t best_distance = 0;
    for (; it != photos.end() && it->date <= d + tolerance_s; ++it) {
      if (it->taken) continue;
      const std::int64_t distance = it->date > d ? it->date - d : d - it->date;
      // Photos at 90 (position 3) and 110 (position 1) are equally far from 100, and position 1
      // wins although it comes later in date order.
      if (!best || distance < best_distance || (distance == best_distance && it->position < best->position)) {
        // The pointer stays valid because the vector is not resized after sorting.
        best = &*it;
        best_distance = distance;
      }
    }
    if (best) {
      best->taken = true;
      taken.push_back(best->position);
    }
  }
  return taken;
}

error::Result<NewContentTotals> new_content_counting_job(const NewContentInputs& in) {
  const std::filesystem::path manifest = in.backup.string() + "/Manifest.db";
  NewContentTotals totals;
  std::vector<std::int64_t> media_dates;

  // A source whose database is not found is no error: its figures stay 0 and it adds no media
  // dates.
  if (const auto sms = locate_backup_file(in.backup, manifest, "HomeDomain", "Library/SMS/sms.db")) {
    const auto counts = count_imessage_new_by_chat(*sms, in.cutoffs.imessage, in.imessage_bound, in.backup, in.ledger);
    if (!counts) return error::fail(nc_count_failed("count_new_content: iMessage per-chat count failed"));
    media_dates = count_imessage_new_media_dates(*sms, in.cutoffs.imessage, in.imessage_bound);
    totals.imessageMessages = counts->messages;
    totals.imessageMedia = counts->media;
  }
  if (const auto store = locate_backup_file(in.backup, manifest, "AppDomainGroup-group.net.whatsapp.WhatsApp.shared",
                                            "ChatStorage.sqlite")) {
    const auto counts = count_whatsapp_new_by_chat(*store, in.backup, in.cutoffs.whatsapp, in.whatsapp_bound);
    if (!counts) return error::fail(nc_count_failed("count_new_content: WhatsApp per-chat count failed"));
    totals.whatsappMessages = counts->messages;
    totals.whatsappMedia = counts->media;
    // The dates of both sources go into one list, so a photo can pair with media of either, and at
    // most once in total.
    media_dates.insert(media_dates.end(), counts->media_dates.begin(), counts->media_dates.end());
  }

  // The set starts from the server's ids and the local store adds its own. Without a user id, or
  // when a local step fails, the server's ids stand alone.
  std::unordered_set<std::string> synced = in.server_assets;
  if (in.user_id) {
    if (const auto path = db::cache_db_path()) {
      if (auto store = gallery::GallerySyncedStore::open(*path, *in.user_id)) {
        if (auto ids = store->synced_asset_ids()) synced.insert(ids->begin(), ids->end());
      }
    }
  }
  auto assets = gallery::gallery_albums::list_assets_for_album(in.backup, "__all__", synced);
  std::vector<gallery::GalleryAlbumAsset> candidates;
  // A failed album listing leaves the candidates empty, so the photo figure becomes 0 and the
  // message figures are still returned.
  if (assets) {
    for (auto& a : *assets) {
      if (a.resolved && !a.alreadySynced) candidates.push_back(std::move(a));
    }
  }

  std::int64_t duplicates = 0;
  if (!media_dates.empty()) {
    std::vector<std::optional<std::int64_t>> photo_dates;
    photo_dates.reserve(candidates.size());
    // One entry per candidate, even when its date does not parse, so positions here equal
    // positions in the candidate list. An undated photo cannot be matched and stays in the count.
    for (const auto& c : candidates) photo_dates.push_back(photo_taken_unix(c.takenAt));
    duplicates = static_cast<std::int64_t>(match_photo_dates(media_dates, photo_dates).size());
    if (duplicates > 0) {
      log::info("sync_before", "count_new_content: gallery photos excluded — already counted as message media",
                {{"duplicates", duplicates}});
    }
  }
  // Each match uses up a different candidate, so the difference cannot fall below 0.
  totals.photos = static_cast<std::int64_t>(candidates.size()) - duplicates;
  log::info("sync_before", "New Content Found — per-chat-cutoff counts",
            {{"phase", "new_content_screen"},
             {"imessage_messages", totals.imessageMessages},
             {"imessage_media", totals.imessageMedia},
             {"whatsapp_messages", totals.whatsappMessages},
             {"whatsapp_media", totals.whatsappMedia},
             {"photos", totals.photos}});
  return totals;
}

error::Result<nlohmann::ordered_json> count_new_content(BrowseState& state, std::string backup_path) {
  return count_new_content_with(state, std::move(backup_path), new_content_counting_job);
}

error::Result<nlohmann::ordered_json> count_new_content_with(BrowseState& state, std::string backup_path,
                                                             const NewContentJob& job) {
  // The path is the cache key; the lambda holds state, path and job by reference.
  return state.new_content_cache->run(backup_path, [&]() -> error::Result<nlohmann::ordered_json> {
    const auto started = std::chrono::steady_clock::now();
    auth::wait_session_ready(state);

    NewContentInputs in;
    in.backup = backup_path;
    // The ledger is moved in before the cutoffs are fetched, because that call reads it. If it
    // cannot be opened, the field stays empty and the count goes on.
    if (auto ledger = sync::open_guid_ledger(state)) in.ledger.emplace(std::move(*ledger));
    in.cutoffs = fetch_per_chat_cutoffs(state, in.ledger);

    const auto profile = fetch_count_profile(state, kNewContentLog, "profile fetch failed during count_new_content");
    in.imessage_bound = auth::sync_window_start_apple_s(profile, "imessages");
    in.whatsapp_bound = auth::sync_window_start_apple_s(profile, "whatsapp");
    in.user_id = state.session->read([](const std::optional<auth::TokenSession>& s) {
      return s ? s->user_id : std::nullopt;
    });

    const gallery::GalleryUploadService gallery(state.http, state.auth->base_url, state.auth, state.session);
    if (auto ids = gallery.get_gallery_sync_state()) {
      in.server_assets = std::move(*ids);
    } else {
      // The server's id set stays empty here, so photos known as uploaded only to the server may
      // still count as new.
      log::warn(kNewContentLog, "count_new_content: gallery sync-state fetch failed — local-only estimate",
                {{"error", ids.error().display()}});
    }

    // The job reads the inputs by reference, so they have to live until this call returns, and
    // nothing may change them meanwhile.
    auto totals = run_count_job<NewContentTotals>("count_new_content", kNewContentLog, started,
                                                  [&job, &in] { return job(in); });
    if (!totals) return error::fail(std::move(totals.error()));
    return to_json(*totals);
  });
}

}  // namespace qm::browse
