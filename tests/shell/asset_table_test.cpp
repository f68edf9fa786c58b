/*
 * Checks the front-end files built into the program against the dist folder of the build tree,
 * which serves as the reference. Lookups by path must give the same bytes, type and policy as that
 * folder implies, and the raw table entries must unpack to exactly its files. The script hashes in
 * the page policy are worked out a second time with the openssl program, so the tests need both a
 * finished front-end build and that tool. The last test runs the embedding tool itself on small
 * invented folders and expects it to refuse them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <brotli/decode.h>

#include "build_config.h"
#include "platform/child_process.h"
#include "shell/assets/asset_data.h"
#include "shell/assets/asset_table.h"
#include "shell/shell_config.h"
#include "support/files.h"
#include "support/temp_folder.h"

namespace qm::shell::assets {
namespace {

namespace fs = std::filesystem;

// The environment variable wins if it is set and not empty; otherwise the path compiled in through
// the macro of the same name is used.
fs::path build_tree() {
  const char* dir = std::getenv("QM_BINARY_DIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path(QM_BINARY_DIR);
}

fs::path dist() { return build_tree() / "frontend" / "dist"; }

struct AssetTableRun {
  // Stays -1 when the child could not be started or waited for, so it matches neither the 0 nor
  // the 1 that the tests expect.
  int status = -1;
  std::string out;
  std::string err;
};

AssetTableRun run_tool(const std::vector<std::string>& argv) {
  auto child = platform::ChildProcess::spawn(platform::SpawnOptions{.argv = argv});
  if (!child) return {};
  // Output is drained before waiting: a child that fills its pipe would block on writing and never
  // exit.
  auto output = child->drain_output();
  auto waited = child->wait();
  return {waited ? waited->status : -1, output ? output->out : "", output ? output->err : ""};
}

// What `openssl dgst -sha256 -binary FILE | base64` prints, in the policy's form.
std::string openssl_policy_hash(const fs::path& file, const fs::path& scratch) {
  // The raw digest goes through a file, which takes the place of the shell pipe.
  const fs::path digest = scratch / "digest.bin";
  EXPECT_EQ(run_tool({"openssl", "dgst", "-sha256", "-binary", "-out", digest.string(), file.string()}).status, 0);
  // With -A the base64 text comes on one line, so no line break ends up inside the quoted hash.
  auto encoded = run_tool({"openssl", "base64", "-A", "-in", digest.string()});
  EXPECT_EQ(encoded.status, 0) << encoded.err;
  return "'sha256-" + encoded.out + "'";
}

// Finds only a bare tag, so a module script with attributes is passed over. The 8 is the length of
// "<script>", and the text between the tags is returned untouched because the hash covers its
// white space too.
std::string inline_script_text(const std::string& html) {
  const auto open = html.find("<script>");
  const auto close = html.find("</script>", open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return html.substr(open + 8, close - open - 8);
}

// Skipping 5 characters passes src=" and keeps the leading slash: src="/assets/a.js" gives
// /assets/a.js.
std::string module_path(const std::string& html) {
  const auto src = html.find("src=\"/assets/");
  if (src == std::string::npos) return {};
  const auto end = html.find('"', src + 5);
  return html.substr(src + 5, end - src - 5);
}

// Returns one part more than there are separators, so text without one comes back whole. The
// separator must not be empty, since find would then return 0 each time and the loop would not
// end.
std::vector<std::string> split_policy(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

TEST(AssetTable, PageRoutesAndMissingFilesAnswerTheIndexPage) {
  const std::string index = test::read_file(dist() / "index.html");
  ASSERT_FALSE(index.empty()) << "no index page in " << dist();
  // A path with no file behind it gets the index page and not an error, even when it looks like a
  // script. This lets the page's own routes such as /sync load directly.
  for (const char* path : {"", "/", "/index.html", "/sync", "/help/", "/assets/missing-0000.js", "/index"}) {
    SCOPED_TRACE(path);
    const auto asset = get_asset(path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->body, index);
    EXPECT_EQ(asset->mime, "text/html");
    EXPECT_EQ(asset->csp, page_policy("index.html"));
    EXPECT_FALSE(asset->csp.empty());
  }
}

TEST(AssetTable, FilesAnswerWithTheirTypeAndNoPolicy) {
  const std::string index = test::read_file(dist() / "index.html");
  const std::string module = module_path(index);
  ASSERT_FALSE(module.empty());
  std::string stylesheet;
  for (const auto& stored : stored_assets()) {
    if (stored.path.ends_with(".css")) stylesheet = stored.path;
  }
  // "%2E" is decoded to a dot before the lookup, and slashes at either end do not matter. The file
  // column drops the leading slash because joining an absolute path to dist() would discard
  // dist().
  const struct {
    std::string path;
    std::string file;
    const char* mime;
  } cases[] = {
      {"/logo.png", "logo.png", "image/png"},
      {"/logo%2Epng", "logo.png", "image/png"},
      {"logo.png/", "logo.png", "image/png"},
      {module, module.substr(1), "text/javascript"},
      {stylesheet, stylesheet.substr(1), "text/css"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto asset = get_asset(c.path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->mime, c.mime);
    EXPECT_EQ(asset->body, test::read_file(dist() / c.file));
    // Only the page carries a policy; the files it loads have none.
    EXPECT_TRUE(asset->csp.empty());
  }
}

TEST(AssetTable, EveryEntryDecompressesToItsDistFile) {
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dist())) {
    // The leading slash and forward separators give the names the same form as the table's paths.
    if (entry.is_regular_file()) on_disk.insert("/" + fs::relative(entry.path(), dist()).generic_string());
  }
  std::set<std::string> in_table;
  for (const auto& stored : stored_assets()) {
    SCOPED_TRACE(std::string(stored.path));
    in_table.insert(std::string(stored.path));
    const std::string packed(stored_bytes(stored));
    std::string plain(stored.plain_size, '\0');
    // Goes in as the room available and comes out as the bytes written. A recorded size that is
    // too small makes the decoder fail; one that is too large shows in the comparison below.
    std::size_t size = plain.size();
    ASSERT_EQ(BrotliDecoderDecompress(packed.size(), reinterpret_cast<const std::uint8_t*>(packed.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(plain.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(size, stored.plain_size);
    EXPECT_EQ(plain, test::read_file(dist() / std::string(stored.path.substr(1))));
  }
  // Comparing whole sets catches both a file missing from the table and an entry whose file is
  // gone.
  EXPECT_EQ(in_table, on_disk);
}

TEST(AssetTable, PolicyIsTheCompiledOneWithTheTwoScriptHashes) {
  const test::TempFolder temp;
  const auto config = build_shell_config();
  ASSERT_TRUE(config.has_value()) << config.error().message;
  const std::string index = test::read_file(dist() / "index.html");
  // The inline text is written to a file because the hashing helper takes a path.
  test::write_file(temp.root() / "inline.js", inline_script_text(index));
  const std::string module_hash = openssl_policy_hash(dist() / module_path(index).substr(1), temp.root());
  const std::string page_hash = openssl_policy_hash(temp.root() / "inline.js", temp.root());

  const auto served = split_policy(get_asset("/")->csp, "; ");
  const auto compiled = split_policy(config->csp_string(), "; ");
  ASSERT_EQ(served.size(), compiled.size());
  // Directives must match in order and text, except script-src, which gains the module's hash
  // first and the inline script's second.
  for (std::size_t i = 0; i < served.size(); ++i) {
    if (!compiled[i].starts_with("script-src ")) {
      EXPECT_EQ(served[i], compiled[i]);
      continue;
    }
    EXPECT_EQ(served[i], compiled[i] + " " + module_hash + " " + page_hash);
    // An opening quote and "sha256-" make 8 characters, 32 digest bytes make 44 in base64, and the
    // closing quote makes 53. Without a digest the text would have only 9.
    EXPECT_EQ(module_hash.size(), 53u);
    EXPECT_EQ(page_hash.size(), 53u);
  }
}

TEST(AssetTable, LoopbackOriginJoinsConnectSrcOnly) {
  const std::string origin = "http://127.0.0.1:43117";
  const auto plain = split_policy(get_asset("/")->csp, "; ");
  const auto served = split_policy(get_asset("/", origin)->csp, "; ");
  ASSERT_EQ(served.size(), plain.size());
  for (std::size_t i = 0; i < served.size(); ++i) {
    // The space after the name ties the match to the whole directive name. The origin goes at its
    // end, and the other directives must stay as they are.
    EXPECT_EQ(served[i], plain[i].starts_with("connect-src ") ? plain[i] + " " + origin : plain[i]);
  }
}

TEST(AssetTable, MimeTypesByExtension) {
  const struct {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/index.html", "text/html"},         {"/a/b.JS", "text/javascript"}, {"/s.css", "text/css"},
      {"/logo.png", "image/png"},           {"/i.svg", "image/svg+xml"},    {"/f.woff2", "font/woff2"},
      {"/f.woff", "font/woff"},             {"/f.ttf", "font/ttf"},         {"/x.bin", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type(c.path), c.mime) << c.path;
}

// The page's test stand-in for the bridge never reaches the program.
TEST(AssetTable, HoldsNoTraceOfTheMockBridge) {
  const std::string source = test::read_file(fs::path(QM_SOURCE_DIR) / "frontend" / "test" / "mockBridge.ts");
  const auto at = source.find("MOCK_BRIDGE_MARKER = '");
  ASSERT_NE(at, std::string::npos);
  // 22 is the length of the searched text including its opening quote, so this is where the marker
  // begins.
  const auto from = at + 22;
  const std::string marker = source.substr(from, source.find('\'', from) - from);
  // An empty marker would be found at the start of any body, and a very short one could turn up by
  // chance.
  ASSERT_GE(marker.size(), 8u);
  for (const auto& stored : stored_assets()) {
    // The search runs on the unpacked body, since the compressed bytes would not show the text.
    const auto asset = get_asset(stored.path);
    ASSERT_TRUE(asset.has_value()) << stored.path;
    EXPECT_EQ(asset->body.find(marker), std::string::npos) << stored.path;
    EXPECT_EQ(asset->body.find("installMockBridge"), std::string::npos) << stored.path;
  }
}

// The embed tool refuses a build output the policy's two hashes could not describe, and writes nothing.
TEST(AssetTable, EmbedToolRefusesAnOutputItCannotHash) {
  // Holds exactly one inline script and one module, so a case can go wrong in a single way by
  // adding a script file or a second inline script.
  const std::string good_head = "<script>var t = 1;</script><script type=\"module\" src=\"/assets/a.js\"></script>";
  const struct {
    const char* name;
    std::string index;  // empty: no index page
    std::vector<std::string> scripts;
    const char* reason;
  } cases[] = {
      {"no index page", "", {"a.js"}, "holds no index.html"},
      {"two script modules", good_head, {"a.js", "b.js"}, "exactly one script module (found 2)"},
      {"two inline scripts", "<script>1</script>" + good_head, {"a.js"}, "exactly one inline script (found 2)"},
      {"no inline script", "<script type=\"module\" src=\"/assets/a.js\"></script>", {"a.js"},
       "exactly one inline script (found 0)"},
      {"module not written", "<script>1</script><script type=\"module\" src=\"/assets/z.js\"></script>", {"a.js"},
       "loads /assets/z.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempFolder temp;
    const fs::path in = temp.root() / "dist";
    fs::create_directories(in / "assets");
    if (!c.index.empty()) test::write_file(in / "index.html", "<html><head>" + c.index + "</head></html>");
    for (const auto& script : c.scripts) test::write_file(in / "assets" / script, "export {};\n");
    // The tool takes the folder to read and the folder to write, in that order.
    const auto run = run_tool({(build_tree() / "embed_assets").string(), in.string(), (temp.root() / "out").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    // The output folder must not even exist, so the tool has to finish its checks before it
    // creates anything.
    EXPECT_FALSE(fs::exists(temp.root() / "out"));
  }
}

}  // namespace
}  // namespace qm::shell::assets
