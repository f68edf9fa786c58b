#include "support/headless_sync.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/bench_tools.h"
#include "support/sql_helpers.h"

namespace qm::test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

fs::path gen_backup_program() { return quillmere_program().parent_path() / "gen_backup"; }

// Parsing is told not to throw, so a missing or malformed file gives a discarded value. Callers
// detect that with is_object().
ordered_json read_json_file(const fs::path& file) {
  std::ifstream in(file);
  return ordered_json::parse(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()},
                             nullptr, false);
}

// The first expected record of each list decides the fields kept: with {id, text} expected, a held
// {id, text, sender} is cut to {id, text}. Keys are inserted in the expected order because
// ordered_json equality depends on key order. A field the service lacks becomes null and so shows
// up as a difference. For an empty expected list the held records stay whole, so any record there
// counts as a mismatch.
ordered_json projected_records(const ordered_json& account, const ordered_json& expected) {
  ordered_json out = ordered_json::object();
  for (const char* source : {"imessage", "whatsapp", "gallery"}) {
    out[source] = ordered_json::object();
    for (const auto& [list, want] : expected[source].items()) {
      ordered_json got = ordered_json::array();
      const ordered_json fields = want.empty() ? ordered_json::array() : want[0];
      for (const auto& record : account[source][list]) {
        ordered_json cut = ordered_json::object();
        for (const auto& [key, unused] : fields.items()) cut[key] = record.contains(key) ? record[key] : ordered_json();
        got.push_back(want.empty() ? record : cut);
      }
      out[source][list] = std::move(got);
    }
  }
  return out;
}

ordered_json expected_records(const ordered_json& expected) {
  ordered_json out = expected;
  out.erase("never");
  return out;
}

// Failures are reported with ADD_FAILURE, since gtest's fatal assertions cannot be used in a
// constructor. After an early return expected_ is still null, and generated() tells the test so.
HeadlessSyncWorld::HeadlessSyncWorld(std::vector<std::string> gen_args) {
  if (!fs::exists(quillmere_program()) || !fs::exists(gen_backup_program())) {
    ADD_FAILURE() << quillmere_program() << " or gen_backup is missing: build every target first";
    return;
  }
  gen_args.insert(gen_args.begin(), {gen_backup_program().string(), "--out", gen_.path().string()});
  if (!run_child(gen_args).ok) {
    ADD_FAILURE() << "gen_backup failed";
    return;
  }
  expected_ = read_json_file(gen_.path() / "expected.json");
  if (!expected_.is_object()) ADD_FAILURE() << "gen_backup wrote no expected.json";
}

HeadlessSyncWorld::~HeadlessSyncWorld() {
  if (program_) end_program();
}

// The program ends first because it uses the service and folders replaced here. The new service
// starts with just the one account.
void HeadlessSyncWorld::fresh() {
  if (program_) end_program();
  service_.reset();
  folders_ = std::make_unique<ProgramFolders>();
  service_.emplace(ordered_json{{"accounts", ordered_json::array({{{"email", kHeadlessSyncEmail},
                                                                   {"password", kHeadlessSyncPassword},
                                                                   {"id", "u-e2e"}}})}});
  if (!service_->running()) ADD_FAILURE() << service_->start_error();
  place_mac_db();
}

// The program works on a copy, so the generated database stays as written and can be placed again
// by the next fresh().
void HeadlessSyncWorld::place_mac_db() {
  const fs::path mac = folders_->home() / "Library/Messages";
  fs::create_directories(mac);
  fs::copy_file(gen_.path() / "home/Library/Messages/chat.db", mac / "chat.db", fs::copy_options::overwrite_existing);
}

bool HeadlessSyncWorld::start(const std::string& tz) {
  if (program_) end_program();
  auto env = folders_->env(service_->base_url());
  env.emplace_back("TZ", tz);
  program_ = std::make_unique<RunningProgram>(quillmere_program(), std::vector<std::string>{"--headless"}, env);
  if (!program_->start_error().empty()) {
    ADD_FAILURE() << program_->start_error();
    return false;
  }
  session_ = std::make_unique<BridgeSession>(*program_);
  const auto login = request("login", {{"email", kHeadlessSyncEmail}, {"password", kHeadlessSyncPassword}});
  if (!login.contains("ok")) {
    ADD_FAILURE() << "login: " << login.dump();
    return false;
  }
  return true;
}

// program_ must be set; the callers check it. The session was built on *program_, so it is
// released before the program is.
ProgramOutcome HeadlessSyncWorld::end_program() {
  session_.reset();
  ProgramOutcome outcome = program_->finish();
  program_.reset();
  transcript_ += "<< stdout\n" + outcome.out + "<< stderr\n" + outcome.err;
  return outcome;
}

void HeadlessSyncWorld::kill_program() {
  if (!program_) return;
  program_->kill(SIGKILL);
  end_program();
  transcript_ += "<< killed\n";
}

ordered_json HeadlessSyncWorld::request(std::string_view cmd, const ordered_json& args) {
  ordered_json shown = args;
  // Only the copy meant for the transcript is masked; the program receives the real password.
  if (shown.contains("password")) shown["password"] = "…";
  transcript_ += ">> " + ordered_json{{"cmd", cmd}, {"args", shown}}.dump() + "\n";
  // Earlier events are dropped so that those logged below belong to this request.
  session_->clear_events();
  ordered_json answer = session_->request(cmd, args);
  for (const auto& e : session_->events()) transcript_ += "<< " + e.dump() + "\n";
  transcript_ += "<< " + answer.dump() + "\n";
  return answer;
}

ordered_json HeadlessSyncWorld::sync_args(const fs::path& backup, std::string_view mode) {
  return {{"backupPath", backup.string()},
          {"selection", {{"imessage", true}, {"whatsapp", true}, {"gallery", true}, {"macMessages", true}}},
          {"mode", mode}};
}

ordered_json HeadlessSyncWorld::sync(std::string_view mode) { return request("sync_all_sources", sync_args(backup(), mode)); }

void HeadlessSyncWorld::send_sync(std::string_view mode) {
  transcript_ += ">> sync_all_sources (not awaited)\n";
  // Written straight to the program instead of through session_, so nothing here waits for the
  // answer and the test can act while the sync runs.
  program_->send(ordered_json{{"id", 9999}, {"cmd", "sync_all_sources"}, {"args", sync_args(backup(), mode)}}.dump() +
                 "\n");
}

// Polls the service's whole request list every 20 ms, so a POST that arrived before the call
// counts too; after an earlier sync it may match at once. The path is a prefix: "/a" also matches
// "/a/b".
bool HeadlessSyncWorld::wait_for_request(const std::string& path, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : service_->requests()) {
      if (e.value("method", "") == "POST" && service_->relative_path(e).starts_with(path)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ordered_json HeadlessSyncWorld::account_records() { return service_->records()["accounts"][kHeadlessSyncEmail]; }

// Lists are compared with their order. "60 held, 60 expected" therefore means that the contents or
// the order differ, not the count. The Mac messages source has no comparison of its own here.
std::string HeadlessSyncWorld::record_mismatch() {
  const ordered_json records = account_records();
  if (!records.is_object()) return "the service lists no records for the account";
  const ordered_json want = expected_records(expected_);
  const ordered_json got = projected_records(records, want);
  std::string out;
  for (const char* source : {"imessage", "whatsapp", "gallery"}) {
    for (const auto& [list, items] : want[source].items()) {
      if (got[source][list] == items) continue;
      out += std::string(source) + " " + list + ": " + std::to_string(got[source][list].size()) + " held, " +
             std::to_string(items.size()) + " expected; ";
    }
  }
  return out;
}

// Anything not marked "complete" counts as open, a window without a status included. A null
// target_from is shown as "-", for example "imessage|c1|-|2024".
std::vector<std::string> HeadlessSyncWorld::windows_in_progress() {
  std::vector<std::string> open;
  for (const auto& w : account_records().value("windows", ordered_json::array())) {
    if (w.value("status", "") == "complete") continue;
    open.push_back(w.value("source", "") + "|" + w.value("chat_ref", "") + "|" +
                   (w["target_from"].is_string() ? w["target_from"].get<std::string>() : "-") + "|" +
                   w.value("target_to", ""));
  }
  return open;
}

// An answer without "ok" gives one entry holding the whole answer. A source with no success flag
// counts as failed, and a missing error text is shown as "?".
std::vector<std::string> HeadlessSyncWorld::failed_sources(const ordered_json& answer) {
  if (!answer.contains("ok")) return {"no answer: " + answer.dump()};
  std::vector<std::string> failed;
  for (const char* source : {"imessage", "whatsapp", "gallery", "macMessages"}) {
    const auto& r = answer["ok"][source];
    if (!r.value("success", false)) failed.push_back(std::string(source) + ": " + r.value("error", std::string("?")));
  }
  return failed;
}

// Searches the temp folder at every depth and matches names by prefix, so folders count as well as
// files. Without a temp folder the list is empty.
std::vector<std::string> staged_copy_leftovers(const ProgramFolders& folders) {
  std::vector<std::string> left;
  const fs::path temp = folders.root() / "tmp";
  if (!fs::exists(temp)) return left;
  for (const auto& entry : fs::recursive_directory_iterator(temp)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("quillmere_sms_parse_") || name.starts_with("quillmere_wa_parse_") ||
        name.starts_with("quillmere_mac_chat.db")) {
      left.push_back(name);
    }
  }
  return left;
}

std::vector<std::string> HeadlessSyncWorld::temp_leftovers() const { return staged_copy_leftovers(*folders_); }

// A database that does not exist yet counts as sound; a query that yields nothing gives "no
// answer", which a test for "ok" then catches.
std::string HeadlessSyncWorld::cache_integrity() const {
  if (!fs::exists(folders_->cache_db())) return "ok";
  return query_text(folders_->cache_db(), "PRAGMA integrity_check").value_or("no answer");
}

}  // namespace qm::test
