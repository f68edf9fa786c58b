/*
 * Compares two forms of the shell configuration: the record returned by build_shell_config and the
 * plain JSON copy. The first tests fix the record's values, icon and content policy; a later one
 * walks the copy and the record side by side and allows only the listed differences. Another test
 * runs the CMake generator as a child process to get copies with and without an updater key, and
 * feeds them to updater_key_configured. The last covers the version and URL parsers. Small helpers
 * at the top parse the inputs and report a failure without ending the test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/run.h"
#include "build_config.h"
#include "json/reader.h"
#include "platform/child_process.h"
#include "shell/acl/permissions.h"
#include "shell/shell_config.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace qm::shell {
namespace {

// Cuts at each separator and keeps empty parts, so "a; b" gives a and b, and an empty text gives
// one empty part. The result thus has at least one element, which callers reading words[0] rely
// on. The separator must not be empty: find would return 0 each time and the loop would not
// advance.
std::vector<std::string> split_text(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + separator.size());
  }
}

ShellConfig built_config() {
  auto config = build_shell_config();
  // The message is streamed only when the check fails, so error() is not touched on a good result.
  // On failure the caller gets an empty record and goes on to fail its own checks.
  EXPECT_TRUE(config.has_value()) << config.error().message;
  return config ? *config : ShellConfig{};
}

nlohmann::ordered_json plain_json() {
  auto plain = json::parse_strict(shell_config_plain_copy());
  EXPECT_TRUE(plain.has_value()) << plain.error();
  return plain ? *plain : nlohmann::ordered_json{};
}

// The plain copy's policy text as directive name -> sources.
std::vector<CspDirective> plain_csp() {
  std::vector<CspDirective> directives;
  for (const auto& text : split_text(plain_json()["app"]["security"]["csp"].get<std::string>(), "; ")) {
    auto words = split_text(text, " ");
    // The first word is the name and the rest are sources; a directive with no sources gives an
    // empty list.
    directives.push_back(CspDirective{.name = words[0], .sources = {words.begin() + 1, words.end()}});
  }
  return directives;
}

TEST(ShellConfig, RecordHoldsIdentityPackageWindowAndBundle) {
  const auto config = built_config();
  EXPECT_EQ(config.product_name, "Quillmere");
  EXPECT_EQ(config.version, "1.1.7");
  EXPECT_EQ(config.identifier, "com.vellomar.quillmere");
  EXPECT_EQ(config.package.name, "Quillmere");
  EXPECT_EQ(config.package.version, (SemanticVersion{1, 1, 7}));
  EXPECT_EQ(config.package.authors, "Vellomar");
  EXPECT_EQ(config.package.description, "Quillmere Desktop");
  EXPECT_EQ(config.package.package_name, "quillmere");

  ASSERT_EQ(config.windows.size(), 1u);
  const auto& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Quillmere");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.width, 800);
  EXPECT_EQ(main.height, 600);
  EXPECT_EQ(main.min_width, 0);
  EXPECT_EQ(main.min_height, 0);
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable);
  EXPECT_FALSE(main.maximized);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.focus && main.drag_drop);

  EXPECT_TRUE(config.asset_protocol.enabled);
  EXPECT_TRUE(config.asset_protocol.scope.empty());
  EXPECT_EQ(config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                     "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(config.resources, (std::vector<std::string>{"sidecars/quillmere-sidecar-x64/**/*",
                                                         "sidecars/quillmere-sidecar-arm64/**/*"}));
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  // Only the beginning and end of the endpoint are fixed, which leaves the host to the
  // configuration.
  EXPECT_TRUE(config.updater.endpoints[0].starts_with("https://")) << config.updater.endpoints[0];
  EXPECT_TRUE(config.updater.endpoints[0].ends_with("/windows-prod-msi/latest.json")) << config.updater.endpoints[0];
  ASSERT_NE(config.permissions, nullptr);
  EXPECT_EQ(config.permissions->commands.size(), 104u);
  EXPECT_EQ(config.dev_url.scheme, "http");
  EXPECT_FALSE(config.dev_url.host.empty());
}

TEST(ShellConfig, DefaultIconIsTheSmallPngAsRgba) {
  const auto icon = built_config().default_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 by 32 pixels at four bytes each make 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The lattice mark: transparent corner, opaque inside a vertical band (row 16, column 12).
  EXPECT_EQ(icon.rgba[3], 0);
  // Pixels are stored row by row and alpha is the fourth byte: (16 * 32 + 12) * 4 + 3 = 2099.
  // Index 3 above is the alpha of the top left pixel.
  EXPECT_EQ(icon.rgba[(16 * 32 + 12) * 4 + 3], 255);
}

TEST(ShellConfig, CspHasElevenDirectivesInOrder) {
  const auto config = built_config();
  const auto directives = split_text(config.csp_string(), "; ");
  ASSERT_EQ(directives.size(), 11u) << config.csp_string();
  // "*": an origin the build configures.
  const struct {
    std::string_view name;
    std::vector<std::string_view> sources;
  } expected[] = {
      {"default-src", {"'self'"}},
      {"connect-src", {"*", "*", "*"}},
      {"img-src", {"'self'", "asset:", "*", "data:", "*"}},
      {"script-src", {"'self'", "*"}},
      {"worker-src", {"'self'", "blob:"}},
      {"style-src", {"'self'", "'unsafe-inline'", "*"}},
      {"font-src", {"'self'", "*"}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'self'"}},
      {"frame-ancestors", {"'none'"}},
      {"object-src", {"'none'"}},
  };
  // The count of 11 was asserted above, so i stays within the expected table as well.
  for (std::size_t i = 0; i < directives.size(); ++i) {
    const auto words = split_text(directives[i], " ");
    EXPECT_EQ(words[0], expected[i].name);
    // words also holds the directive name, hence the minus one here and the s + 1 below. The sizes
    // must agree before the sources are read by index.
    ASSERT_EQ(words.size() - 1, expected[i].sources.size()) << directives[i];
    for (std::size_t s = 0; s < expected[i].sources.size(); ++s) {
      const auto& got = words[s + 1];
      if (expected[i].sources[s] == "*") {
        EXPECT_TRUE(got.starts_with("https://") || got.starts_with("http://")) << directives[i];
      } else {
        EXPECT_EQ(got, expected[i].sources[s]) << directives[i];
      }
    }
  }
  EXPECT_TRUE(config.csp[1].sources[0].starts_with("https://")) << "the API origin";
  // The analytics origins of connect-src reappear where the table names them.
  const auto connect = split_text(directives[1], " ");
  // Index 0 is the directive name, so word 5 is the fifth source of img-src and connect[2] the
  // second source of connect-src. The table above only asks for some origin in these places; these
  // two checks tie them to the same one.
  EXPECT_EQ(split_text(directives[2], " ")[5], connect[2]);
  EXPECT_EQ(split_text(directives[3], " ")[2], connect[3]);
}

TEST(ShellConfig, PlainCopyIsCrlfJsonDifferingInTheFivePoints) {
  const auto text = shell_config_plain_copy();
  ASSERT_FALSE(text.empty());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      // A line feed counts only with a carriage return right before it; i > 0 keeps the look back
      // inside the text when the first byte is a line feed.
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at byte " << i;
    }
  }
  EXPECT_TRUE(text.ends_with("}\r\n"));

  const auto config = built_config();
  const auto plain = plain_json();
  const auto& window = plain["app"]["windows"][0];
  const auto& main = config.windows[0];

  // Window size, maximized and visible.
  EXPECT_EQ(window["width"], 900);
  EXPECT_EQ(window["height"], 700);
  EXPECT_EQ(window["minWidth"], 900);
  EXPECT_EQ(window["minHeight"], 700);
  EXPECT_EQ(window["maximized"], true);
  EXPECT_EQ(window["visible"], false);
  // What both agree on.
  EXPECT_EQ(window["label"], main.label);
  EXPECT_EQ(window["title"], main.title);
  EXPECT_EQ(window["url"], main.page);
  EXPECT_EQ(window["resizable"], main.resizable);
  EXPECT_EQ(window["decorations"], main.decorations);
  EXPECT_EQ(plain["bundle"]["icon"].get<std::vector<std::string>>(), config.icons);
  EXPECT_EQ(plain["bundle"]["resources"].get<std::vector<std::string>>(), config.resources);
  EXPECT_EQ(plain["app"]["security"]["assetProtocol"]["enable"], config.asset_protocol.enabled);
  EXPECT_TRUE(plain["app"]["security"]["assetProtocol"]["scope"].empty());

  // The updater: the key only, the placeholder standing for a build without one.
  const auto& updater = plain["plugins"]["updater"];
  // A single member means that the endpoints, which the record does hold, do not appear in the
  // copy.
  EXPECT_EQ(updater.size(), 1u);
  const std::string key = updater["pubkey"];
  EXPECT_EQ(key, config.updater.pubkey.empty() ? std::string(app::kUpdaterKeyPlaceholder) : config.updater.pubkey);

  // The policy: connect-src's API origin (staging in the copy) and img-src's local asset origin.
  const auto copy = plain_csp();
  // Directives are paired by index, so both lists must have the same length and order.
  ASSERT_EQ(copy.size(), config.csp.size());
  for (std::size_t i = 0; i < copy.size(); ++i) {
    const auto& compiled = config.csp[i];
    EXPECT_EQ(copy[i].name, compiled.name);
    if (compiled.name == "connect-src") {
      ASSERT_EQ(copy[i].sources.size(), compiled.sources.size());
      // The first source has to differ, and the rest, compared from index 1 on, have to be equal.
      EXPECT_NE(copy[i].sources[0], compiled.sources[0]);
      EXPECT_EQ(std::vector(copy[i].sources.begin() + 1, copy[i].sources.end()),
                std::vector(compiled.sources.begin() + 1, compiled.sources.end()));
    } else if (compiled.name == "img-src") {
      auto without_local = compiled.sources;
      ASSERT_GE(without_local.size(), 3u);
      // The copy lacks the third source. Taking index 2 out of 'self', asset:, origin, data:,
      // origin leaves four that must match in order; the size check above makes sure that element
      // exists.
      without_local.erase(without_local.begin() + 2);
      EXPECT_EQ(copy[i].sources, without_local);
    } else {
      EXPECT_EQ(copy[i].sources, compiled.sources) << compiled.name;
    }
  }
}

// The generator run on its own with the given key; returns the plain copy it writes.
std::string plain_copy_generated_with_key(const test::TempFolder& temp, const std::string& key) {
  const auto out = temp.root() / "generated";
  std::filesystem::create_directories(out);
  // The definitions come before -P because cmake reads the script's variables only from options
  // placed ahead of it.
  auto child = platform::ChildProcess::spawn(platform::SpawnOptions{
      .argv = {QM_CMAKE_COMMAND, "-DQM_SHELL_CONFIG_FILE=" + std::string(QM_SOURCE_DIR) + "/shell/quillmere.json",
               "-DQM_SHELL_GENERATED=" + out.string(), "-DQUILLMERE_UPDATER_PUBKEY=" + key, "-P",
               std::string(QM_SOURCE_DIR) + "/cmake/GenerateShellConfig.cmake"}});
  EXPECT_TRUE(child.has_value());
  if (!child) {
    return {};
  }
  // The output is drained before the wait: a child that fills its pipe blocks until someone reads,
  // and waiting first could then hang. It also supplies the error text for a failed run.
  const auto output = child->drain_output();
  const auto waited = child->wait();
  EXPECT_TRUE(waited.has_value() && waited->status == 0) << (output ? output->err : "");
  return test::read_file(out / "quillmere.json");
}

TEST(ShellConfig, UpdaterWarningFollowsTheConfiguredKey) {
  const test::TempFolder temp;
  const std::string test_key = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
  const struct {
    const char* name;
    // Held by value, since the two generated cases come from the same file path and only the text
    // tells them apart.
    std::string plain;
    bool configured;
  } cases[] = {
      {"this build", std::string(shell_config_plain_copy()), !built_config().updater.pubkey.empty()},
      {"generated without a key", plain_copy_generated_with_key(temp, ""), false},
      {"generated with a test key", plain_copy_generated_with_key(temp, test_key), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.plain.empty());
    // A new capture for each case, made before the call it watches, so that a warning from one
    // case is not found in the next.
    test::LogCapture cap;
    EXPECT_EQ(app::updater_key_configured(c.plain), c.configured);
    // The warning must appear exactly when no key is configured; both sides are booleans, so a
    // missing warning and a needless one fail alike.
    EXPECT_EQ(cap.find("updater not registered: its public verification key is still the placeholder; automatic "
                       "updates will not work for end users; generate a key and put it into the shell "
                       "configuration's updater section before shipping") != nullptr,
              !c.configured);
  }
  // The key must land in the copy character for character.
  EXPECT_NE(plain_copy_generated_with_key(temp, test_key).find(test_key), std::string::npos);
}

TEST(ShellConfig, ConstantParsers) {
  const struct {
    std::string_view text;
    bool ok;
  } versions[] = {{"1.1.7", true}, {"0.0.0", true}, {"10.20.30", true}, {"1.1", false},
                  {"1.1.7.1", false}, {"01.1.7", false}, {"1.x.7", false}, {"", false}};
  for (const auto& v : versions) {
    EXPECT_EQ(parse_semantic_version(v.text).has_value(), v.ok) << v.text;
  }
  EXPECT_EQ(parse_semantic_version("10.20.30").value(), (SemanticVersion{10, 20, 30}));

  const struct {
    std::string_view text;
    bool ok;
    std::string_view host;
    int port;
    std::string_view path;
  } urls[] = {
      {"http://localhost:1420", true, "localhost", 1420, "/"},
      {"https://dev.example/app/", true, "dev.example", 443, "/app/"},
      {"http://127.0.0.1", true, "127.0.0.1", 80, "/"},
      {"ftp://localhost", false, "", 0, ""},
      {"localhost:1420", false, "", 0, ""},
      {"http://:1420", false, "", 0, ""},
      {"http://localhost:99999", false, "", 0, ""},
      {"http://user@localhost", false, "", 0, ""},
  };
  for (const auto& u : urls) {
    const auto url = parse_server_url(u.text);
    ASSERT_EQ(url.has_value(), u.ok) << u.text;
    // Only accepted URLs have parts to compare; the empty texts and zeros in the refused rows
    // merely fill the columns.
    if (url) {
      EXPECT_EQ(url->host, u.host);
      EXPECT_EQ(url->port, u.port);
      EXPECT_EQ(url->path, u.path);
    }
  }
}

}  // namespace
}  // namespace qm::shell
