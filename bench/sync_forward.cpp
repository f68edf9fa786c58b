// Times one whole forward sync (iMessage and WhatsApp) through `quillmere --headless` against the
// stand-in service on 127.0.0.1, and a plain upload of the same bytes as the reference, in one run.
//
//   sync_forward [--messages N] [--attachments M] [--scale-from K] [--seed S] [--again]
//
// Input: gen_backup's whole-backup mode with 80 % of N as iMessage and SMS messages in 200 chats and
// 20 % as WhatsApp messages in 50 chats, 80 % of M attachments and 20 % WhatsApp media (JPEG and PNG,
// 20-400 KB); no photos, no Mac messages; image processing off. The stand-in's media scripts run in
// sink mode. Measured: from the request line of `sync_all_sources` to its answer line. Reference:
// the sqlite3 CLI dumps the same message rows of sms.db and ChatStorage.sqlite as the stores' JSON
// (one chunk each, as the run's 100 MiB cap gives at these sizes), libcurl posts them to the two
// store endpoints, then posts the same files in multipart batches of the run's sizes (iMessage 180
// files or 70 MiB, WhatsApp 200 files or 25 MiB), one batch at a time, to the two media endpoints.
// Also printed: the stand-in's own handling time of the run's requests (from its request log,
// GET /_fake/request-times), the program's CPU time and peak resident set (from wait4). Targets: at most 3x the
// reference, at most 500 MB. With --scale-from K a backup of K messages (and the same M files) is synced
// first, and the program's CPU is to grow at most 1.1x as fast as the message count from K to N.
// With --again the same program syncs twice more: with nothing new, then after gen_backup --append
// has added 1 % of N as newer messages (half iMessage, half WhatsApp); each sync's CPU (the process
// clock around its request) is printed beside the first's. Targets: at most 10 % and 15 %.

#include <curl/curl.h>
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imessage/attachment_batches.h"
#include "support/bench_tools.h"
#include "support/fake_service.h"
#include "support/loopback_store.h"
#include "support/program.h"
#include "support/sync_bench.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using qm::test::FormPart;
using qm::test::RefFile;

constexpr const char* kSyncBenchEmail = "bench@example.test";
constexpr const char* kSyncRefEmail = "reference@example.test";
constexpr const char* kSyncBenchPassword = "bench-pw";
constexpr double kSyncTarget = 3.0;
constexpr long kSyncPeakTargetKib = 500 * 1000;
constexpr double kNothingNewTarget = 0.10;
constexpr double kOnePercentNewTarget = 0.15;

int sync_bench_fail(const std::string& what) {
  std::fprintf(stderr, "sync_forward: %s\n", what.c_str());
  return 1;
}

std::size_t sync_bench_discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One multipart POST of `parts` with a bearer token; true on 200.
bool post_form(const std::string& url, const std::string& token, const std::vector<FormPart>& parts) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_mime* mime = curl_mime_init(curl);
  for (const auto& p : parts) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, p.name.c_str());
    if (p.file) {
      curl_mime_filedata(part, p.value.c_str());
    } else {
      curl_mime_data(part, p.value.c_str(), CURL_ZERO_TERMINATED);
    }
  }
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sync_bench_discard);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && status == 200;
}

bool post_json(const std::string& url, const std::string& token, const std::string& body) {
  qm::test::CurlJsonPoster poster(url, token);
  return poster.post(body);
}

// Posts `files` in batches of at most `max_items` files and `max_bytes` bytes, one at a time.
bool post_batches(const std::string& url, const std::string& token, const std::vector<RefFile>& files,
                  std::size_t max_items, std::uint64_t max_bytes, const char* file_part) {
  for (const auto& [begin, end] : qm::test::reference_batches(files, max_items, max_bytes)) {
    std::vector<FormPart> parts;
    for (std::size_t i = begin; i < end; ++i) {
      parts.push_back({file_part, files[i].path, true});
      parts.insert(parts.end(), files[i].text_parts.begin(), files[i].text_parts.end());
    }
    if (!post_form(url, token, parts)) return false;
  }
  return true;
}

struct ReferenceTimes {
  double dump_s = 0;
  double post_s = 0;
  double files_s = 0;
  std::size_t files = 0;
};

std::expected<ReferenceTimes, std::string> reference_upload(const qm::test::FakeService& service,
                                                            const std::string& token, const fs::path& backup) {
  ReferenceTimes t;
  auto start = std::chrono::steady_clock::now();
  const auto files = qm::test::reference_files(backup);
  if (!files) return std::unexpected("cannot list the reference files");
  const auto im_dump = qm::test::run_child({"/usr/bin/sqlite3", "-readonly", files->sms_db.string(),
                                           qm::test::imessage_dump_sql()});
  const auto wa_dump = qm::test::run_child({"/usr/bin/sqlite3", "-readonly", files->wa_db.string(),
                                           qm::test::whatsapp_dump_sql()});
  if (!im_dump.ok || !wa_dump.ok) return std::unexpected("sqlite3 dump failed");
  t.dump_s = qm::test::seconds_since(start);

  start = std::chrono::steady_clock::now();
  if (!post_json(service.url("imessages/store/windows"), token, im_dump.out) ||
      !post_json(service.url("whatsapp/store"), token, wa_dump.out)) {
    return std::unexpected("a reference store post failed");
  }
  t.post_s = qm::test::seconds_since(start);

  start = std::chrono::steady_clock::now();
  if (!post_batches(service.url("imessages/media_upload/windows"), token, files->imessage,
                    qm::imessage::kAttachmentBatchItems, qm::imessage::kAttachmentBatchBytes, "files") ||
      !post_batches(service.url("whatsapp/media_upload"), token, files->whatsapp, qm::test::kWaBenchBatchItems,
                    qm::test::kWaBenchBatchBytes, "files")) {
    return std::unexpected("a reference media post failed");
  }
  t.files_s = qm::test::seconds_since(start);
  t.files = files->imessage.size() + files->whatsapp.size();
  return t;
}

std::string sign_in(const qm::test::FakeService& service, const char* email) {
  const auto reply = qm::test::http_request(
      "POST", service.url("v2/users/login"),
      ordered_json{{"email", email}, {"password", kSyncBenchPassword}, {"device_id", "bench"}}.dump());
  return reply.json().value("access_token", "");
}

// One sync's wall time and the program's CPU seconds while it ran.
struct SyncCost {
  double wall_s = 0;
  double cpu_s = 0;
};

struct SyncRun {
  double sync_s = 0;
  double cpu_s = 0;
  long max_rss_kib = -1;
  double handled_ms = 0;
  std::size_t requests = 0;
  ReferenceTimes ref;
  SyncCost first;
  std::optional<SyncCost> nothing_new;
  std::optional<SyncCost> one_percent_new;
};

std::expected<SyncCost, std::string> sync_once(qm::test::BridgeSession& session, pid_t pid, const fs::path& backup) {
  const double cpu = qm::test::process_cpu_s(pid);
  const auto started = std::chrono::steady_clock::now();
  const auto answer = session.request("sync_all_sources", qm::test::forward_sync_args(backup));
  SyncCost cost{qm::test::seconds_since(started), qm::test::process_cpu_s(pid) - cpu};
  if (const std::string failure = qm::test::forward_sync_failure(answer); !failure.empty()) {
    return std::unexpected(failure);
  }
  return cost;
}

// One generated backup of `messages` messages, the program's sync of it, then the reference on the
// same files.
std::expected<SyncRun, std::string> measure_sync(const fs::path& bin, std::int64_t messages, std::int64_t attachments,
                                                 std::uint64_t seed, bool again) {
  qm::test::ScratchDir work;
  const fs::path gen = work.path() / "gen";
  if (!qm::test::generate_sync_backup(bin, gen, messages, attachments, seed)) {
    return std::unexpected("gen_backup failed");
  }

  qm::test::FakeService service(ordered_json{
      {"accounts", ordered_json::array({{{"email", kSyncBenchEmail}, {"password", kSyncBenchPassword}},
                                        {{"email", kSyncRefEmail}, {"password", kSyncBenchPassword}}})}});
  if (!service.running()) return std::unexpected(service.start_error());
  if (!qm::test::use_media_sinks(service)) return std::unexpected("cannot set the sink scripts");

  qm::test::ProgramFolders folders;
  auto env = folders.env(service.base_url());
  env.emplace_back("TZ", "UTC");
  qm::test::RunningProgram program(qm::test::quillmere_program(), {"--headless"}, env);
  if (!program.start_error().empty()) return std::unexpected(program.start_error());
  qm::test::BridgeSession session(program);
  if (!session.request("login", {{"email", kSyncBenchEmail}, {"password", kSyncBenchPassword}}).contains("ok")) {
    return std::unexpected("login failed");
  }
  service.clear_requests();
  SyncRun run;
  auto first = sync_once(session, program.pid(), gen / "backup");
  if (!first) return std::unexpected(first.error());
  run.first = *first;
  run.sync_s = first->wall_s;
  run.handled_ms = service.handling_ms();
  run.requests = service.requests().size();
  if (again) {
    auto nothing = sync_once(session, program.pid(), gen / "backup");
    if (!nothing) return std::unexpected(nothing.error());
    run.nothing_new = *nothing;
    const std::int64_t per_source = std::max<std::int64_t>(1, messages / 200);
    if (!qm::test::run_child(
             {(bin / "gen_backup").string(), "--out", gen.string(), "--append", std::to_string(per_source)})
             .ok) {
      return std::unexpected("gen_backup --append failed");
    }
    auto more = sync_once(session, program.pid(), gen / "backup");
    if (!more) return std::unexpected(more.error());
    run.one_percent_new = *more;
  }
  const auto outcome = program.finish();
  // The program's whole CPU less the later syncs': start-up and the first sync.
  run.cpu_s = outcome.cpu_seconds - (run.nothing_new ? run.nothing_new->cpu_s : 0) -
              (run.one_percent_new ? run.one_percent_new->cpu_s : 0);
  run.max_rss_kib = outcome.max_rss_kib;

  const std::string token = sign_in(service, kSyncRefEmail);
  if (token.empty()) return std::unexpected("the reference cannot sign in");
  auto ref = reference_upload(service, token, gen / "backup");
  if (!ref) return std::unexpected(ref.error());
  run.ref = *ref;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t messages = 100'000;
  std::int64_t attachments = 1'000;
  std::int64_t scale_from = 0;
  std::uint64_t seed = 7;
  bool again = false;
  CLI::App cli{"Whole forward sync against a plain upload of the same bytes"};
  cli.add_option("--messages", messages)->check(CLI::PositiveNumber);
  cli.add_option("--attachments", attachments)->check(CLI::NonNegativeNumber);
  cli.add_option("--scale-from", scale_from,
                 "also sync this many messages first and print how the program's CPU grows to --messages")
      ->check(CLI::PositiveNumber);
  cli.add_option("--seed", seed);
  cli.add_flag("--again", again, "sync twice more: with nothing new, then with 1 % new messages");
  CLI11_PARSE(cli, argc, argv);

  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  ::setenv("QM_BINARY_DIR", bin.c_str(), 1);
  std::optional<SyncRun> small;
  if (scale_from > 0) {
    auto measured = measure_sync(bin, scale_from, attachments, seed, false);
    if (!measured) return sync_bench_fail(measured.error());
    small = *measured;
  }
  const auto measured = measure_sync(bin, messages, attachments, seed, again);
  if (!measured) return sync_bench_fail(measured.error());
  const SyncRun& run = *measured;
  const ReferenceTimes& ref = run.ref;
  const double ref_s = ref.dump_s + ref.post_s + ref.files_s;
  const std::int64_t im_messages = messages * 4 / 5;

  const double ratio = run.sync_s / ref_s;
  std::printf("sync_forward: %lld messages (%lld iMessage/SMS, %lld WhatsApp), %zu files uploaded by the reference\n",
              static_cast<long long>(messages), static_cast<long long>(im_messages),
              static_cast<long long>(messages - im_messages), ref.files);
  std::printf("  quillmere forward sync  %8.2f s  (%.2f s CPU; %zu requests; the stand-in's own handling %.2f s)\n",
              run.sync_s, run.cpu_s, run.requests, run.handled_ms / 1000.0);
  std::printf("  reference               %8.2f s  (sqlite3 dumps %.2f s, store posts %.2f s, file batches %.2f s)\n",
              ref_s, ref.dump_s, ref.post_s, ref.files_s);
  std::printf("  ratio                   %8.2f    (target <= %.1f: %s)\n", ratio, kSyncTarget,
              ratio <= kSyncTarget ? "met" : "NOT met");
  std::printf("  quillmere peak RSS      %8.1f MB (target <= 500 MB: %s)\n",
              static_cast<double>(run.max_rss_kib) / 1000.0,
              run.max_rss_kib >= 0 && run.max_rss_kib <= kSyncPeakTargetKib ? "met" : "NOT met");
  const auto versus_first = [&](const char* label, const std::optional<SyncCost>& cost, double target) {
    if (!cost) return;
    const double share = cost->cpu_s / run.first.cpu_s;
    std::printf("  %-23s %8.2f s  (%.2f s CPU, %.1f %% of the first sync's %.2f s; target <= %.0f %%: %s)\n", label,
                cost->wall_s, cost->cpu_s, 100.0 * share, run.first.cpu_s, 100.0 * target,
                share <= target ? "met" : "NOT met");
  };
  versus_first("again, nothing new", run.nothing_new, kNothingNewTarget);
  versus_first("again, 1 % new", run.one_percent_new, kOnePercentNewTarget);
  if (small) {
    // Linear growth: the CPU ratio within 1.1x the ratio of the message counts.
    const double scale = static_cast<double>(messages) / static_cast<double>(scale_from);
    const double cpu_ratio = run.cpu_s / small->cpu_s;
    std::printf("  CPU at %lld -> %lld     %8.2f s -> %.2f s: %.2fx (target <= %.1fx: %s; peak RSS at %lld %.1f MB)\n",
                static_cast<long long>(scale_from), static_cast<long long>(messages), small->cpu_s, run.cpu_s,
                cpu_ratio, 1.1 * scale, cpu_ratio <= 1.1 * scale ? "met" : "NOT met",
                static_cast<long long>(scale_from), static_cast<double>(small->max_rss_kib) / 1000.0);
  }
  return 0;
}
