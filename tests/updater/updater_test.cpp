/*
 * Runs the updater through its command interface against a loopback TLS server and checks both the
 * answers and what is left on disk. A test publishes a package with its manifest, asks for a check
 * to get a resource id, then passes that id to download, install or close. Packages are signed by
 * the real minisign tool, with keys made once for the suite, and a fake installer records its
 * arguments in a marker file. The manifest and the package bytes are shared with the server's
 * handlers under a mutex. Publishing has to come before the check, because the check fetches the
 * manifest that the later steps work from.
 */
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/leftover_sweep.h"
#include "app/run.h"
#include "build_config.h"
#include "net/http_client.h"
#include "platform/child_process.h"
#include "program/log_dir.h"
#include "shell/shell_config.h"
#include "shell/updater/minisign.h"
#include "shell/updater/release_manifest.h"
#include "shell/updater/updater.h"
#include "support/event_capture.h"
#include "support/program.h"
#include "support/temp_folder.h"
#include "support/test_ca.h"
#include "support/tls_server.h"

namespace qm::updater_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using shell::Answer;
using shell::Refusal;

// The environment variable wins over the path compiled in, so a moved build tree can still be
// tested. An empty variable counts as unset.
fs::path fake_installer() {
  const char* dir = std::getenv("QM_BINARY_DIR");
  return fs::path(dir != nullptr && *dir != '\0' ? dir : QM_BINARY_DIR) / "quillmere-fake-installer";
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison or parse in the caller.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the next line
// can sign or read the file. Existing content is replaced.
void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Standard alphabet with padding, the form in which the configuration holds the key and the
// manifest holds signatures.
std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // For 3 input bytes the length asked for above is 5, of which 4 characters are kept.
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Runs a command to its end and expects status 0. A failed ASSERT returns from this function
// alone, so callers carry on and fail later on the missing output.
void run_tool(std::vector<std::string> argv) {
  auto child = platform::ChildProcess::spawn({.argv = argv});
  ASSERT_TRUE(child.has_value()) << argv.front() << ": " << child.error().text;
  // Output is drained before the wait; a child that filled its pipe would otherwise block and not
  // exit.
  auto out = child->drain_output();
  auto waited = child->wait();
  ASSERT_TRUE(waited.has_value());
  ASSERT_EQ(waited->status, 0) << argv.front() << " failed: " << (out ? out->err : std::string());
}

// A minisign key pair made without a password.
struct Keys {
  fs::path pub, sec;
  std::string pubkey;  // base64 of the public-key file, as the configuration holds it
};

// The -W flag leaves out the password, so no prompt holds up the run. The configured key is the
// base64 of the whole public file, comment line included, not just of its key line.
Keys make_keys(const fs::path& dir, std::string_view name) {
  Keys k{dir / fmt::format("{}.pub", name), dir / fmt::format("{}.key", name), {}};
  run_tool({"minisign", "-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
  k.pubkey = to_base64(read_text(k.pub));
  return k;
}

// The text of a minisign signature file of `file`.
std::string sign(const Keys& keys, const fs::path& file, bool legacy = false) {
  // The signature goes beside the signed file, so signing the same path again replaces it. The
  // text after -t becomes the trusted comment, which other tests search for and compare.
  const fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S", "-s", keys.sec.string(), "-m", file.string(), "-x", sig.string(),
                                "-t", "quillmere 1.2.0"};
  // Lands right after -S, giving "minisign -S -l -s ...". Without it the tool makes a prehashed
  // signature.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  run_tool(argv);
  return read_text(sig);
}

// Repeatable filler: the same length gives the same bytes, so content can be compared after a
// download. Byte 0 is 0, byte 1 is 131, and byte 7 is (917 + 1) & 0xff = 150.
std::string package_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Takes the signature as minisign wrote it and encodes it here, so callers must not encode it
// first. The second platform entry keeps the list from being empty when a test erases the running
// platform's own.
ordered_json manifest(std::string_view version, std::string_view url, std::string_view signature_text) {
  return ordered_json{{"version", version},
                      {"notes", "A new quill."},
                      {"pub_date", "2025-02-01T10:00:00Z"},
                      {"platforms",
                       {{shell::updater::platform_key(), {{"signature", to_base64(signature_text)}, {"url", url}}},
                        {"windows-x86_64", {{"signature", "x"}, {"url", "https://example.invalid/x.msi"}}}}}};
}

// Looks at direct children only and matches by name. An empty result is how the tests show that a
// download was cleaned up.
std::vector<fs::path> updater_folders(const fs::path& tmp) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().find("-updater-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// Keys belong to the suite, since making them starts an external process; server, client, events
// and temporary folders are new for each test.
class Updater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // sodium_init returns 1 when the library was already initialised, so only a negative value is
    // a failure.
    ASSERT_GE(sodium_init(), 0);
    keys_dir_ = new test::ScratchDir();
    keys_ = new Keys(make_keys(keys_dir_->path(), "feed"));
    other_keys_ = new Keys(make_keys(keys_dir_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_keys_;
    delete keys_dir_;
  }

  // Routes are registered before the server starts, and the client is given the test CA so that it
  // accepts the server's certificate.
  void SetUp() override {
    ca_ = test::make_test_ca(temp_.root() / "ca");
    tls_ = std::make_unique<test::TlsServer>(ca_);
    auto& server = tls_->server();
    server.Get("/windows-prod-msi/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(manifest_text_, "application/json");
    });
    // The part after /pkg/ is the key into served_. A name that was not published gets a 404.
    server.Get(R"(/pkg/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const auto it = served_.find(req.matches[1]);
      if (it == served_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Announces 1 MiB, sends 7 bytes and then holds the connection for up to 30 seconds or until
    // the server stops. Returning false ends the response unfinished, so a client sees a transfer
    // that starts and then hangs.
    server.Get("/stall/pkg.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1 << 20, "application/octet-stream", [this](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        tls_->wait_stopping(30s);
        return false;
      });
    });
    tls_->start();
    auto client = net::HttpClient::create({.ca_bundle = ca_.ca_cert.string()});
    ASSERT_TRUE(client.has_value());
    client_ = *client;
    fs::create_directories(program::log_dir());
    marker_ = temp_.root() / "installer-marker.json";
  }

  // The facility as start-up makes it, pointed at the loopback feed.
  std::shared_ptr<shell::BuiltinFacility> facility(std::optional<std::vector<std::string>> command = std::nullopt,
                                                   std::string endpoint = {}, std::string pubkey = {}) {
    // An empty endpoint or key means the working default, so a test overrides just the one it
    // wants to break. EXPECT is used because ASSERT cannot return from a function that has a
    // result.
    auto config = shell::build_shell_config();
    EXPECT_TRUE(config.has_value());
    config->updater.endpoints = {endpoint.empty() ? tls_->url("/windows-prod-msi/latest.json") : endpoint};
    config->updater.pubkey = pubkey.empty() ? keys_->pubkey : pubkey;
    // Only an absent command gets the fake installer; an empty list is passed on as it is and
    // stands for no installer configured. The braced words are filled in at install time.
    if (!command) command = std::vector<std::string>{fake_installer().string(), "--marker", marker_.string(), "/i",
                                                     "{package}", "/l*v", "{log}"};
    auto made = app::make_updater(*config, client_, std::move(command));
    EXPECT_TRUE(made.has_value());
    return made ? *made : nullptr;
  }

  // Turns the asynchronous reply into a return value. The promise is shared with the reply, so an
  // answer arriving after the timeout below still has a live promise to set.
  Answer call(shell::BuiltinFacility& f, std::string key, const ordered_json& args = ordered_json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Invocation inv{.name = key, .args = {}, .reply = [promise](Answer a) { promise->set_value(std::move(a)); }};
    // Arguments travel as JSON text: a rid of 7 becomes "7", and a string would keep its quotes.
    for (const auto& [k, v] : args.items()) inv.args.emplace_back(k, v.dump());
    EXPECT_TRUE(f.handle(inv, events_)) << key;
    // A lost reply becomes a recorded failure and a refusal after 60 seconds, so the test does not
    // hang.
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << key << " never answered";
      return Refusal{"no answer"};
    }
    return future.get();
  }

  // An answer of the other kind gives a fixed text, so a comparison with the expected refusal
  // fails readably and nothing throws.
  static std::string refusal(const Answer& a) {
    const auto* r = std::get_if<Refusal>(&a);
    return r != nullptr ? r->text : std::string("(not a refusal)");
  }
  // On a refusal the failure message carries its text, and the string returned matches neither an
  // object nor null.
  static ordered_json result(const Answer& a) {
    const auto* j = std::get_if<ordered_json>(&a);
    EXPECT_NE(j, nullptr) << refusal(a);
    return j != nullptr ? *j : ordered_json("(failed)");
  }

  // Publishes `name` (served as `served`, signed over `signed_bytes`) in a 1.2.0 manifest.
  void publish(const std::string& name, const std::string& signed_bytes, std::optional<std::string> served = {},
               bool legacy = false, const Keys* keys = nullptr, std::string url = {}) {
    // The signature covers signed_bytes while the server hands out `served`; giving the two
    // different values imitates a package altered on its way.
    const fs::path file = temp_.root() / name;
    write_text(file, signed_bytes);
    std::string sig = sign(keys != nullptr ? *keys : *keys_, file, legacy);
    publish_manifest(manifest("1.2.0", url.empty() ? tls_->url("/pkg/" + name) : url, sig));
    // Taken only after publish_manifest has returned, because that call locks the same
    // non-recursive mutex and would deadlock.
    std::lock_guard lock(mu_);
    served_[name] = served.value_or(signed_bytes);
  }
  void publish_manifest(const ordered_json& m) {
    std::lock_guard lock(mu_);
    manifest_text_ = m.dump();
  }

  // Returns 0 when there was no offer, after recording the failure, so callers go on without a
  // check of their own.
  std::uint64_t check_rid(shell::BuiltinFacility& f) {
    const ordered_json offer = result(call(f, "plugin:updater|check"));
    EXPECT_TRUE(offer.is_object()) << offer.dump();
    return offer.is_object() ? offer["rid"].get<std::uint64_t>() : 0;
  }

  // Payloads in the order captured. The event name holds the rid, so a second attempt with the
  // same rid adds to the events of the first.
  std::vector<ordered_json> download_events(std::uint64_t rid) {
    std::vector<ordered_json> out;
    for (const auto& e : events_->named(fmt::format("qm://updater/download/{}", rid))) out.push_back(e.payload);
    return out;
  }

  // Declared first and so destroyed last, after the server and client that use files in it.
  test::TempFolder temp_;
  test::TestCa ca_;
  std::unique_ptr<test::TlsServer> tls_;
  std::shared_ptr<net::HttpClient> client_;
  std::shared_ptr<test::EventCapture> events_ = std::make_shared<test::EventCapture>();
  // Written by the fake installer; its absence is the evidence that no installer ran.
  fs::path marker_;
  // Guards manifest_text_ and served_, which tests write while the server's handlers read them.
  std::mutex mu_;
  std::string manifest_text_;
  std::map<std::string, std::string> served_;

  static inline test::ScratchDir* keys_dir_ = nullptr;
  static inline Keys* keys_ = nullptr;
  static inline Keys* other_keys_ = nullptr;
};

TEST_F(Updater, CheckOffersOnlyANewerVersion) {
  auto f = facility();
  // The running version is 1.1.7. The list holds an equal version, two lower ones, and a
  // pre-release, which sorts below its own release.
  for (const char* version : {"1.1.7", "1.1.6", "1.1.7-rc.1", "0.9.9"}) {
    publish_manifest(manifest(version, tls_->url("/pkg/x"), "sig"));
    // No update is a successful answer of JSON null, not a refusal.
    EXPECT_EQ(result(call(*f, "plugin:updater|check")), ordered_json()) << version;
  }
  // The signature text is no real signature, yet the offer is made: signatures are judged at
  // download, not at check.
  publish_manifest(manifest("1.2.0", tls_->url("/pkg/x"), "sig"));
  const ordered_json offer = result(call(*f, "plugin:updater|check"));
  ASSERT_TRUE(offer.is_object());
  EXPECT_TRUE(offer["rid"].is_number_unsigned());
  EXPECT_EQ(offer["version"], "1.2.0");
  EXPECT_EQ(offer["currentVersion"], "1.1.7");
  EXPECT_EQ(offer["date"], "2025-02-01T10:00:00Z");
  EXPECT_EQ(offer["body"], "A new quill.");

  // Without our platform, a newer version is no offer but a failure; garbage is one too.
  ordered_json other = manifest("1.2.0", tls_->url("/pkg/x"), "sig");
  other["platforms"].erase(shell::updater::platform_key());
  publish_manifest(other);
  EXPECT_EQ(refusal(call(*f, "plugin:updater|check")),
            "the release manifest has no entry for " + shell::updater::platform_key());
  // The platform list is empty as well, so the expected text also fixes that the version is judged
  // before the platform.
  publish_manifest(ordered_json{{"version", "one"}, {"platforms", ordered_json::object()}});
  EXPECT_EQ(refusal(call(*f, "plugin:updater|check")), "`one` is not a semantic version");
}

TEST_F(Updater, VersionOrder) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Numbers compare as numbers: 1.1.10 beats 1.1.7, and rc.2 is below rc.10. Words compare by
  // letters, so beta beats alpha.9. A leading v is accepted, and build metadata after the plus
  // sign does not make a version newer.
  for (const Case& c : std::vector<Case>{{"1.2.0", "1.1.7", true},   {"1.1.10", "1.1.7", true},
                                         {"v1.1.8", "1.1.7", true},  {"2.0.0-rc.1", "1.9.9", true},
                                         {"1.2.0", "1.2.0-rc.1", true}, {"1.2.0-rc.2", "1.2.0-rc.10", false},
                                         {"1.2.0-beta", "1.2.0-alpha.9", true}, {"1.2.0+build.5", "1.2.0", false},
                                         {"1.1.7", "1.1.7", false}}) {
    auto r = shell::updater::is_newer_version(c.candidate, c.current);
    ASSERT_TRUE(r.has_value()) << c.candidate;
    EXPECT_EQ(*r, c.newer) << c.candidate << " vs " << c.current;
  }
  // In order: a part missing, a leading zero, an empty pre-release, a part too many, and no text.
  // These give an error, which is distinct from "not newer".
  for (const char* bad : {"1.2", "01.2.3", "1.2.3-", "1.2.3.4", ""}) {
    EXPECT_FALSE(shell::updater::is_newer_version(bad, "1.1.7").has_value()) << bad;
  }
}

TEST_F(Updater, VerifiedPackageDownloadsIntoAPrivateFolderAndInstalls) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // Events and marker from the first round are dropped, or they could satisfy the checks of the
    // second.
    events_->clear();
    fs::remove(marker_);
    // The legacy round is one byte longer, 300,001, so the two rounds cannot be mistaken for each
    // other by size.
    const std::string bytes = package_bytes(300'000 + (legacy ? 1 : 0));
    publish("Quillmere_1.2.0_amd64.deb", bytes, std::nullopt, legacy);
    auto f = facility();
    const std::uint64_t rid = check_rid(*f);

    EXPECT_EQ(result(call(*f, "plugin:updater|download", {{"rid", rid}, {"timeout", 60000}})), ordered_json());
    const auto evs = download_events(rid);
    // At least a start, one chunk and an end. This must hold before front, back and the loop below
    // are used.
    ASSERT_GE(evs.size(), 3u);
    EXPECT_EQ(evs.front(), (ordered_json{{"event", "Started"}, {"contentLength", bytes.size()}}));
    EXPECT_EQ(evs.back(), (ordered_json{{"event", "Finished"}}));
    std::uint64_t sum = 0;
    // Skips the first and last events; with five events it reads indexes 1 to 3. The chunk lengths
    // must add up to the announced size.
    for (std::size_t i = 1; i + 1 < evs.size(); ++i) {
      EXPECT_EQ(evs[i]["event"], "Progress");
      sum += evs[i]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, bytes.size());

    const auto folders = updater_folders(temp_.tmp());
    ASSERT_EQ(folders.size(), 1u);
    const std::string folder_name = folders.front().filename().string();
    EXPECT_TRUE(folder_name.starts_with("Quillmere-1.1.7-updater-")) << folder_name;
    // The name has to match what the leftover sweep looks for, or folders from an interrupted
    // update would not be recognised.
    EXPECT_TRUE(app::is_leftover_updater_name(folder_name, "Quillmere"));
    struct stat st{};
    ASSERT_EQ(::stat(folders.front().c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may enter the folder or change the package
    // in it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The file keeps the last part of its download address as its name.
    const fs::path package = folders.front() / "Quillmere_1.2.0_amd64.deb";
    EXPECT_EQ(read_text(package), bytes);

    EXPECT_EQ(result(call(*f, "plugin:updater|install", {{"rid", rid}})), ordered_json());
    // Readable at once, because install answers after the installer has finished.
    const auto written = nlohmann::json::parse(read_text(marker_));
    const fs::path log_file = program::log_dir() / "msi-update.log";
    // Both placeholders have become full paths. The fake installer leaves its own --marker option
    // out of the record.
    EXPECT_EQ(written["args"], (nlohmann::json{"/i", package.string(), "/l*v", log_file.string()}));
    EXPECT_EQ(written["package_bytes"], bytes.size());
    EXPECT_EQ(read_text(log_file).empty(), false);
    // The installer is done with it.
    EXPECT_TRUE(updater_folders(temp_.tmp()).empty());
  }
}

TEST_F(Updater, NothingRunsUnlessThePackageVerifies) {
  const std::string bytes = package_bytes(200'000);
  std::string flipped = bytes;
  // Flips one bit and keeps the length, so a check of size alone would not notice.
  flipped[123'456] = static_cast<char>(flipped[123'456] ^ 0x01);
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string refusal;
  };
  const std::string sig_refusal(shell::updater::kSignatureRefusal);
  const std::vector<Case> cases = {
      {"flipped byte", [&] { publish("a.deb", bytes, flipped); }, sig_refusal},
      {"flipped byte, legacy", [&] { publish("b.deb", bytes, flipped, true); }, sig_refusal},
      {"another key", [&] { publish("c.deb", bytes, std::nullopt, false, other_keys_); }, sig_refusal},
      {"altered trusted comment",
       [&] {
         const fs::path file = temp_.root() / "d.deb";
         write_text(file, bytes);
         std::string sig = sign(*keys_, file);
         const auto at = sig.find("quillmere 1.2.0");
         ASSERT_NE(at, std::string::npos);
         // The replacement has the same 15 characters' length. The package and its own signature
         // stay valid; minisign's second signature, which covers the trusted comment, is what no
         // longer matches.
         sig.replace(at, 15, "quillmere 9.9.9");
         publish_manifest(manifest("1.2.0", tls_->url("/pkg/d.deb"), sig));
         std::lock_guard lock(mu_);
         served_["d.deb"] = bytes;
       },
       sig_refusal},
      {"http package address",
       [&] {
         // Package and signature are good and the manifest still comes over TLS; the scheme of the
         // package address is the sole reason for refusal.
         publish("e.deb", bytes, std::nullopt, false, nullptr, fmt::format("http://127.0.0.1:{}/pkg/e.deb", tls_->port()));
       },
       fmt::format("the update package's address must be https: http://127.0.0.1:{}/pkg/e.deb", tls_->port())},
  };
  auto f = facility();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    const std::uint64_t rid = check_rid(*f);
    EXPECT_EQ(refusal(call(*f, "plugin:updater|download", {{"rid", rid}})), c.refusal);
    EXPECT_TRUE(updater_folders(temp_.tmp()).empty());
    // Start and progress events may have gone out before the refusal, but the end event must not,
    // since a listener would take it for success.
    for (const auto& e : download_events(rid)) EXPECT_NE(e["event"], "Finished");
    // A refused download leaves the rid valid but without a package, so install refuses for that
    // reason and not for an unknown id.
    EXPECT_EQ(refusal(call(*f, "plugin:updater|install", {{"rid", rid}})), "the update has not been downloaded");
    EXPECT_FALSE(fs::exists(marker_));
  }

  // A package changed on disk after its download is refused again before the installer runs.
  publish("f.deb", bytes);
  const std::uint64_t rid = check_rid(*f);
  ASSERT_EQ(result(call(*f, "plugin:updater|download", {{"rid", rid}})), ordered_json());
  const auto folders = updater_folders(temp_.tmp());
  ASSERT_EQ(folders.size(), 1u);
  // Same length, one bit different, written after the download had already verified. Install must
  // therefore check the file again and not rely on the earlier result.
  write_text(folders.front() / "f.deb", flipped);
  EXPECT_EQ(refusal(call(*f, "plugin:updater|install", {{"rid", rid}})), sig_refusal);
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_TRUE(updater_folders(temp_.tmp()).empty());
}

TEST_F(Updater, FeedAddressMustBeHttps) {
  // Building the facility succeeds even with a bad address or key; the refusal comes with the
  // first check.
  auto f = facility(std::nullopt, fmt::format("http://127.0.0.1:{}/windows-prod-msi/latest.json", tls_->port()));
  EXPECT_EQ(refusal(call(*f, "plugin:updater|check")),
            fmt::format("the update feed's address must be https: http://127.0.0.1:{}/windows-prod-msi/latest.json",
                        tls_->port()));
  // A key that is no minisign key fails every check too.
  auto g = facility(std::nullopt, {}, "bm90IGEga2V5");
  EXPECT_TRUE(refusal(call(*g, "plugin:updater|check")).starts_with("the updater's public key is not usable: "));
}

TEST_F(Updater, StalledDownloadFailsAfterItsTimeoutAndCloseAbortsOne) {
  // A real signature lets the manifest look normal, though the stalled transfer ends before there
  // is a whole package to verify.
  const fs::path file = temp_.root() / "pkg.bin";
  write_text(file, "whatever");
  publish_manifest(manifest("1.2.0", tls_->url("/stall/pkg.bin"), sign(*keys_, file)));
  auto f = facility();
  const std::uint64_t rid = check_rid(*f);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string failed = refusal(call(*f, "plugin:updater|download", {{"rid", rid}, {"timeout", 700}}));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(failed.starts_with("the update download failed: ")) << failed;
  // The lower bound shows that the 700 ms limit was waited out. The upper one stays below the 30
  // seconds the server holds the connection, so it was the client that gave up.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(updater_folders(temp_.tmp()).empty());

  // Close stops a running download at once and leaves no folder.
  std::promise<Answer> done;
  auto answer = done.get_future();
  // Sent by hand because call() would block until the answer, and the close has to arrive while
  // this download runs. No timeout is passed, so the 700 ms limit of the first attempt does not
  // apply.
  shell::Invocation inv{.name = "plugin:updater|download",
                        .args = {{"rid", std::to_string(rid)}},
                        .reply = [&done](Answer a) { done.set_value(std::move(a)); }};
  ASSERT_TRUE(f->handle(inv, events_));
  // The failed attempt left its start and one progress event under the same rid, so a third event
  // means the second download is under way.
  ASSERT_TRUE(events_->wait_for(fmt::format("qm://updater/download/{}", rid), 3, 20s).has_value());
  EXPECT_EQ(result(call(*f, "plugin:resources|close", {{"rid", rid}})), ordered_json());
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  // The interrupted download gets an answer of its own, besides the one to the close.
  EXPECT_EQ(refusal(answer.get()), "the download was cancelled");
  EXPECT_TRUE(updater_folders(temp_.tmp()).empty());
  EXPECT_EQ(refusal(call(*f, "plugin:updater|download", {{"rid", rid}})), fmt::format("resource id {} is invalid", rid));
}

TEST_F(Updater, CloseRemovesTheDownloadFolder) {
  publish("g.deb", package_bytes(10'000));
  auto f = facility();
  const std::uint64_t rid = check_rid(*f);
  ASSERT_EQ(result(call(*f, "plugin:updater|download", {{"rid", rid}})), ordered_json());
  ASSERT_EQ(updater_folders(temp_.tmp()).size(), 1u);
  // Closing drops the resource along with its verified package. The rid is then unknown to every
  // command tried below, and a second close is a refusal, not a silent success.
  EXPECT_EQ(result(call(*f, "plugin:resources|close", {{"rid", rid}})), ordered_json());
  EXPECT_TRUE(updater_folders(temp_.tmp()).empty());
  EXPECT_EQ(refusal(call(*f, "plugin:updater|install", {{"rid", rid}})), fmt::format("resource id {} is invalid", rid));
  EXPECT_EQ(refusal(call(*f, "plugin:resources|close", {{"rid", rid}})), fmt::format("resource id {} is invalid", rid));
}

TEST_F(Updater, InstallerFailuresAreReported) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string refusal;
  };
  // The expected texts are prefixes, because a failed start adds a reason after the colon.
  const std::vector<Case> cases = {
      {"none configured", {}, std::string(shell::updater::kNoInstallerRefusal)},
      {"non-zero exit", {fake_installer().string(), "--marker", marker_.string(), "--exit", "3", "{package}"},
       "the installer exited with status 3"},
      {"missing program", {(temp_.root() / "no-such-installer").string(), "{package}"},
       "the installer could not be started: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish("h.deb", package_bytes(5000));
    auto f = facility(c.command);
    const std::uint64_t rid = check_rid(*f);
    // Downloading works even with no installer configured; that lack shows up at install.
    ASSERT_EQ(result(call(*f, "plugin:updater|download", {{"rid", rid}})), ordered_json());
    EXPECT_TRUE(refusal(call(*f, "plugin:updater|install", {{"rid", rid}})).starts_with(c.refusal));
    // A failed install removes the folder too, so the package is not left behind.
    EXPECT_TRUE(updater_folders(temp_.tmp()).empty());
  }
}

TEST_F(Updater, WithoutAKeyTheKeysAreNotFound) {
  // The test tree is configured without a key: the plain copy holds the placeholder.
  ASSERT_NE(shell::shell_config_plain_copy().find(app::kUpdaterKeyPlaceholder), std::string_view::npos);
  test::ProgramFolders folders;
  std::string input;
  const std::vector<std::string> keys = {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                                         "plugin:updater|download_and_install", "plugin:resources|close"};
  // Ids start at 1, so the answer to keys[i] is found under i + 1.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    input += ordered_json{{"id", i + 1}, {"cmd", keys[i]}, {"args", {{"rid", 1}}}}.dump() + "\n";
  }
  const auto outcome = test::run_program({"--headless"}, folders.env(), input);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::map<std::uint64_t, std::string> answers;
  for (const auto& line : outcome.out_lines()) {
    const auto j = nlohmann::json::parse(line);
    // Lines without an id are not answers and are skipped. A command that succeeded would have no
    // err text, and the conversion would throw.
    if (j.contains("id")) answers[j["id"].get<std::uint64_t>()] = j["err"].get<std::string>();
  }
  // A request left unanswered yields an empty string here and fails the comparison.
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(answers[i + 1], "Command " + keys[i] + " not found");
}

TEST_F(Updater, MinisignKeyAndSignatureTexts) {
  auto key = shell::updater::parse_public_key(keys_->pubkey);
  ASSERT_TRUE(key.has_value()) << key.error();
  // 152 characters of base64 stand for 112 to 114 bytes, which is the whole key file with its
  // comment line.
  EXPECT_EQ(keys_->pubkey.size(), 152u);
  // An empty text, characters outside the base64 alphabet, and well-formed base64 that holds
  // neither a key nor a signature. Both parsers must return an error for each.
  for (const char* bad : {"", "!!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
    EXPECT_FALSE(shell::updater::parse_public_key(bad).has_value()) << bad;
    EXPECT_FALSE(shell::updater::parse_signature(bad).has_value()) << bad;
  }
  const fs::path file = temp_.root() / "m.bin";
  write_text(file, package_bytes(4096));
  auto sig = shell::updater::parse_signature(to_base64(sign(*keys_, file)));
  ASSERT_TRUE(sig.has_value()) << sig.error();
  // The signature was made without the legacy flag, so the parser has to recognise the prehashed
  // form.
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "quillmere 1.2.0");
  EXPECT_TRUE(shell::updater::verify_file(file, *key, *sig).has_value());
  auto other = shell::updater::parse_public_key(other_keys_->pubkey);
  ASSERT_TRUE(other.has_value());
  // verify_file gives the precise reason, whereas the download command answers the same case with
  // the general signature refusal.
  EXPECT_EQ(shell::updater::verify_file(file, *other, *sig).error(), "the signature was made with another key");
}

}  // namespace
}  // namespace qm::updater_test
