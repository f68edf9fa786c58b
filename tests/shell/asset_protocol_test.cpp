/*
 * Tests the way from an asset address to the bytes of a file: the encoded path is cut out of the
 * address, opened if it lies in a granted folder, and streamed in chunks to a sink. One helper
 * runs these steps in order and folds the outcome into a single record, so a test can compare a
 * whole body or the exact refusal. A scope starts with nothing granted, so a folder must be
 * allowed before its files can be served. The remaining tests cover address encoding, types by
 * extension and folders that cannot be granted.
 */
#include "shell/asset_scope/asset_protocol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "shell/percent_encoding.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;

// What the handler hands out for an address: the bytes streamed, or the refusal.
struct Served {
  bool ok = false;
  std::string body;
  std::string mime;
  std::string refusal;
};

// Stops at the first step that fails and keeps its reason. The path is handed on still
// percent-encoded; open_asset_file decodes it, which is why bad encoding shows up as one of its
// refusals.
Served serve(std::string_view address, const AssetScope& scope) {
  Served out;
  const auto path = asset_url_path(address);
  if (!path) {
    out.refusal = "not an asset address";
    return out;
  }
  auto file = open_asset_file(*path, scope);
  if (!file) {
    out.refusal = file.error();
    return out;
  }
  out.mime = file->mime;
  // The sink returns true to ask for more. The size check here applies to each file served through
  // this helper.
  auto streamed = stream_asset_file(*file, [&](std::string_view chunk) {
    EXPECT_LE(chunk.size(), kAssetChunkBytes);
    out.body.append(chunk);
    return true;
  });
  out.ok = streamed.has_value();
  if (!streamed) out.refusal = streamed.error();
  return out;
}

class AssetProtocol : public test::TempFolderTest {
 protected:
  void SetUp() override {
    // Besides one good file, the tree holds a file next to the folder, a sibling folder whose name
    // starts with "thumbs", and a link inside the folder that leads out of it.
    thumbs_ = temp_.root() / "backup" / "thumbs";
    test::write_file(thumbs_ / "a.jpg", "jpeg bytes");
    test::write_file(temp_.root() / "backup" / "outside.jpg", "outside");
    test::write_file(temp_.root() / "backup" / "thumbs-old" / "a.jpg", "old");
    fs::create_symlink(temp_.root() / "backup" / "outside.jpg", thumbs_ / "link.jpg");
  }

  fs::path thumbs_;
  AssetScope scope_;
};

TEST_F(AssetProtocol, ServesOnlyRegularFilesInsideGrantedFolders) {
  const std::string inside = (thumbs_ / "a.jpg").string();
  EXPECT_EQ(serve(asset_url(inside), scope_).refusal, "asset refused: outside the granted folders");
  ASSERT_TRUE(scope_.allow_dir_recursive(thumbs_));

  const Served served = serve(asset_url(inside), scope_);
  ASSERT_TRUE(served.ok) << served.refusal;
  EXPECT_EQ(served.body, "jpeg bytes");
  EXPECT_EQ(served.mime, "image/jpeg");

  // A plain open of a FIFO for reading waits for a writer, and none ever comes, so a handler that
  // did so would hang here.
  mkfifo((thumbs_ / "pipe.jpg").c_str(), 0600);
  // "thumbs-old" shares the text prefix of the granted folder, so a match must end at a path
  // separator. With "%00.png" a C call would stop at a.jpg while the extension reads as png.
  const struct {
    std::string address;
    std::string refusal;
  } refused[] = {
      {asset_url(thumbs_.string() + "/../outside.jpg"), "asset refused: outside the granted folders"},
      {asset_url((thumbs_ / "link.jpg").string()), "asset refused: outside the granted folders"},
      {asset_url((temp_.root() / "backup" / "thumbs-old" / "a.jpg").string()), "asset refused: outside the granted folders"},
      {asset_url("backup/thumbs/a.jpg"), "asset refused: not an absolute path"},
      {std::string(kAssetUrlPrefix) + percent_encode_component(inside) + "%00.png", "asset refused: NUL in path"},
      {std::string(kAssetUrlPrefix) + percent_encode_component(inside) + "%zz", "asset refused: malformed percent-encoding"},
      {asset_url(thumbs_.string()), "asset refused: not a regular file"},
      {asset_url((thumbs_ / "pipe.jpg").string()), "asset refused: not a regular file"},
      {asset_url((thumbs_ / "missing.jpg").string()), "asset refused: no such file"},
  };
  for (const auto& c : refused) {
    const Served s = serve(c.address, scope_);
    EXPECT_FALSE(s.ok) << c.address;
    EXPECT_EQ(s.refusal, c.refusal) << c.address;
    EXPECT_TRUE(s.body.empty()) << c.address;
  }
}

TEST_F(AssetProtocol, StreamsALargeFileInChunksWithItsType) {
  // Three full chunks and 17 bytes more, so the last chunk is a partial one.
  std::string big(3 * kAssetChunkBytes + 17, '\0');
  // The values run 0, 131, 11 (262 - 251) and repeat after 251 bytes, so a lost or swapped chunk
  // changes the text unless the chunk size is a multiple of 251.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  test::write_file(thumbs_ / "IMG 0001.PNG", big);
  // The grant is on the parent folder, so this also shows that it reaches files further down.
  ASSERT_TRUE(scope_.allow_dir_recursive(temp_.root() / "backup"));

  const Served served = serve(asset_url((thumbs_ / "IMG 0001.PNG").string()), scope_);
  ASSERT_TRUE(served.ok) << served.refusal;
  EXPECT_EQ(served.body, big);
  EXPECT_EQ(served.mime, "image/png");

  // A sink that stops early is not an error.
  auto file = open_asset_file(*asset_url_path(asset_url((thumbs_ / "IMG 0001.PNG").string())), scope_);
  ASSERT_TRUE(file.has_value());
  int chunks = 0;
  // The first call returns true (1 < 2) and the second false, so streaming ends after two chunks
  // although the file needs at least four.
  EXPECT_TRUE(stream_asset_file(*file, [&](std::string_view) { return ++chunks < 2; }).has_value());
  EXPECT_EQ(chunks, 2);
}

TEST(AssetProtocolAddress, EncodesThePathAsOneComponentAndTypesByExtension) {
  EXPECT_EQ(asset_url("/home/me/Photo 1.heic"), "asset://localhost/%2Fhome%2Fme%2FPhoto%201.heic");
  // The query and fragment are cut off, but the path stays encoded.
  EXPECT_EQ(asset_url_path("asset://localhost/%2Fa%2Fb.jpg?x=1#f"), "%2Fa%2Fb.jpg");
  EXPECT_FALSE(asset_url_path("quillmere://app/index.html").has_value());
  // Case does not matter in an extension, and the dot in the folder name "a.d" does not give
  // "Manifest" one.
  const struct {
    std::string_view path;
    std::string_view mime;
  } types[] = {{"/a/b.JPEG", "image/jpeg"}, {"/a/b.jpg", "image/jpeg"}, {"/a/b.heic", "image/heic"},
               {"/a/b.gif", "image/gif"},   {"/a/b.webp", "image/webp"}, {"/a.d/Manifest", "application/octet-stream"},
               {"/a/b.db", "application/octet-stream"}};
  for (const auto& t : types) EXPECT_EQ(asset_mime_type(t.path), t.mime) << t.path;
  // Lower-case hex digits are accepted, and a plus stays a plus, unlike in form encoding, where it
  // means a space.
  EXPECT_EQ(percent_decode("%2fa%2Fb+c"), "/a/b+c");
  EXPECT_FALSE(percent_decode("%2").has_value());
}

TEST_F(AssetProtocol, NeverGrantsTheRootOrTheHomeFolder) {
  fs::create_directories(temp_.home());
  // The last entry is the home folder spelled differently, so comparing the raw text of the paths
  // would let it through.
  for (const fs::path& folder : {fs::path("/"), temp_.home(), temp_.home() / "."}) {
    test::LogCapture cap;
    EXPECT_FALSE(scope_.allow_dir_recursive(folder)) << folder;
    const auto* warn = cap.find("asset scope: folder refused");
    ASSERT_NE(warn, nullptr) << folder;
    EXPECT_EQ(warn->level, log::Level::warn);
  }
  EXPECT_FALSE(scope_.allows("/etc/hostname"));
}

}  // namespace
}  // namespace qm::shell
