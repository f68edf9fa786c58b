/*
 * Runs generated image files through process_image and checks the returned result, the files on
 * disk and the captured log lines together. The fixture encodes a picture, adds EXIF on request
 * and pads it past the size below which nothing is converted. The tests then follow the path of a
 * file: the checks that need no decoding, opening by content, turning upright, fitting into the
 * box, and writing a copy beside the source. An existing copy may be reused on the strength of its
 * modification time, so tests that leave one in place have to date or remove it on purpose.
 */
#include "media/image_processor.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media/image_decode.h"
#include "support/image_fixtures.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
namespace fx = qm::test::media;
using qm::media::ImageFormat;
using qm::media::ImageProcessingConfig;

namespace {

using fx::kMiB;

// Only the switch is set, so the tests also pin the defaults: a 50 MB cap in Decisions and a
// 1920x1080 box in the orientation test. A default-constructed config has processing off.
ImageProcessingConfig enabled() {
  ImageProcessingConfig cfg;
  cfg.enabled = true;
  return cfg;
}

class ImageProcessor : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return scratch_.path() / name; }

  // A `format` file of the pattern, at least `min_size` bytes.
  fs::path image_file(const std::string& name, int w, int h, ImageFormat format, std::size_t min_size = kMiB,
                      const std::string& exif = "") {
    // The format argument alone decides the content. The name is not consulted, which lets a test
    // put PNG bytes behind a .jpg name. The default minimum of 1 MiB keeps a tiny picture from
    // being passed through as small.
    std::string bytes = fx::encode(fx::pattern(w, h), format);
    // EXIF goes in before the padding, so the minimum size holds for the finished file.
    if (!exif.empty()) bytes = fx::with_exif(bytes, format, exif, w, h);
    fx::write_file(file(name), fx::pad(std::move(bytes), format, min_size));
    return file(name);
  }

  // Reads the size back from the written file instead of trusting the result struct. A file that
  // cannot be opened records a test failure and yields 0x0, because a fatal assertion cannot be
  // used in a function that returns a value.
  static std::pair<int, int> size_of(const std::string& path) {
    auto source = qm::media::ImageSource::open(path);
    EXPECT_TRUE(source.has_value()) << (source ? "" : source.error().message);
    return source ? std::pair<int, int>{static_cast<int>(source->width()), static_cast<int>(source->height())}
                  : std::pair<int, int>{0, 0};
  }

  // True if the folder holds an optimized copy or a temporary file of the writer. Only the top
  // level is searched, which is enough because copies are written next to their source. A test
  // that creates such a copy itself must remove it before calling this.
  static bool leftovers(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.find("_optimized") != std::string::npos || name.ends_with(".quillmere-tmp")) return true;
    }
    return false;
  }

  // The test framework builds a new fixture object for each test, so each one starts with its own
  // folder and the fixed file names cannot clash between tests.
  qm::test::ScratchDir scratch_;
};

// Each file here is returned as it is, and the reason shows which check won. Order matters where
// several apply: a HEIC file reports HeicFeatureOff even with processing off, and a small PNG with
// processing off reports ImageProcessingDisabled, not SmallNonHeic.
TEST_F(ImageProcessor, Decisions) {
  const fs::path heic = file("IMG_1.HEIC");
  // Filler bytes are enough, since a HEIC file is recognised by its name and passed on before
  // anything is decoded.
  fx::write_file(heic, std::string(2 * kMiB, 'h'));
  const fs::path small_png = image_file("a.png", 64, 64, ImageFormat::Png, 500'000);
  const fs::path big = file("big.jpg");
  // 62914560 is 60 * 1048576, so the log shows 60 against the default cap of 50. The file is
  // sparse because its content is never needed.
  fx::write_sparse(big, 62'914'560);
  // One byte over the cap. The comparison is made in bytes while the log shows whole mebibytes,
  // hence the odd-looking "mb: 1, cap_mb: 1" expected below.
  const fs::path over_one = image_file("over.jpg", 64, 64, ImageFormat::Jpeg, kMiB + 1);
  const fs::path mov = file("clip.mov");
  fx::write_file(mov, std::string(2 * kMiB, 'm'));
  // Valid JPEG content without an extension is still unsupported: this check looks at the name and
  // not at the bytes.
  const fs::path readme = image_file("README", 64, 64, ImageFormat::Jpeg, 2 * kMiB);

  ImageProcessingConfig off;
  ImageProcessingConfig cap1 = enabled();
  cap1.cap_mb = 1;
  struct Case {
    const char* name;
    fs::path path;
    std::string file_name;
    ImageProcessingConfig cfg;
    qm::log::Level level;
    const char* message;
    std::string reason;
    std::string ext;
  };
  // The table keeps raw pointers into these two strings, so they have to outlive it.
  const std::string passthrough = "image_processor passthrough";
  const std::string heic_text = "HEIC conversion is not available; uploading the original file unchanged";
  const Case cases[] = {
      {"heic off", heic, "IMG_1.HEIC", off, qm::log::Level::warn, heic_text.c_str(), "HeicFeatureOff", "heic"},
      {"heic on", heic, "IMG_1.HEIC", enabled(), qm::log::Level::warn, heic_text.c_str(), "HeicFeatureOff", "heic"},
      {"off", small_png, "a.png", off, qm::log::Level::info, passthrough.c_str(), "ImageProcessingDisabled", "png"},
      {"over cap", big, "big.jpg", enabled(), qm::log::Level::info, passthrough.c_str(),
       "FileTooLarge { mb: 60, cap_mb: 50 }", "jpg"},
      {"over cap 1", over_one, "over.jpg", cap1, qm::log::Level::info, passthrough.c_str(),
       "FileTooLarge { mb: 1, cap_mb: 1 }", "jpg"},
      {"mov", mov, "clip.mov", enabled(), qm::log::Level::info, passthrough.c_str(), "UnsupportedExt", "mov"},
      {"no extension", readme, "README", enabled(), qm::log::Level::info, passthrough.c_str(), "UnsupportedExt", ""},
      {"small", small_png, "a.png", enabled(), qm::log::Level::info, passthrough.c_str(),
       "SmallNonHeic { bytes: 500000 }", "png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qm::test::LogCapture cap;
    const auto size = fs::file_size(c.path);
    const auto got = qm::media::process_image(c.path.string(), c.file_name, c.cfg);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // Compares the whole result with the one the passthrough helper builds, so a passthrough must
    // name the source path and its exact size.
    EXPECT_EQ(*got, qm::media::ProcessedImage::passthrough(c.path.string(), size));
    // Filtering by target leaves out the separate cap warning, which is logged under
    // media::image_processor. Without the filter the two over-cap cases would not give exactly one
    // line.
    const auto lines = cap.for_target("image_passthrough");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_EQ(lines[0].field("reason"), c.reason);
    EXPECT_EQ(lines[0].field("path"), c.path.string());
    // The logged extension is lowercased and has no dot, so IMG_1.HEIC gives "heic". It is empty
    // when the name has none.
    EXPECT_EQ(lines[0].field("ext"), c.ext);
    EXPECT_EQ(lines[0].field("size"), std::to_string(size));
    EXPECT_FALSE(leftovers(scratch_.path()));
  }

  {  // the cap WARN comes first, with its exact text
    qm::test::LogCapture cap;
    ASSERT_TRUE(qm::media::process_image(big.string(), "big.jpg", enabled()).has_value());
    const auto events = cap.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, qm::log::Level::warn);
    EXPECT_EQ(events[0].target, "media::image_processor");
    EXPECT_EQ(events[0].message, "Skipping large media file " + big.string() +
                                     ": 60MB > 50MB (passthrough — original file uploaded as-is)");
    EXPECT_EQ(events[1].message, "image_processor passthrough");
  }

  // A missing source is an error and not a passthrough, as there is no file that could be uploaded
  // instead.
  const fs::path missing = file("gone.jpg");
  const auto gone = qm::media::process_image(missing.string(), "gone.jpg", enabled());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, qm::error::ErrorKind::Io);
  EXPECT_EQ(gone.error().code, "io.unspecified");
  EXPECT_EQ(gone.error().message, "Source file not found: " + missing.string());
}

TEST_F(ImageProcessor, OneMebibyteBoundary) {
  // With a 1 MiB cap a single size is converted: 1048575 bytes is small, 1048576 passes both
  // checks, and 1048577 is over the cap, as Decisions shows. Changing either comparison between
  // strict and inclusive breaks this test.
  ImageProcessingConfig cap1 = enabled();
  cap1.cap_mb = 1;
  const fs::path below = image_file("below.jpg", 64, 64, ImageFormat::Jpeg, kMiB - 1);
  const fs::path exact = image_file("exact.jpg", 64, 64, ImageFormat::Jpeg, kMiB);
  // Padding promises only a minimum size, so the exact sizes are confirmed before the boundary is
  // tested.
  ASSERT_EQ(fs::file_size(below), kMiB - 1);
  ASSERT_EQ(fs::file_size(exact), kMiB);

  const auto small = qm::media::process_image(below.string(), "below.jpg", cap1);
  ASSERT_TRUE(small.has_value());
  EXPECT_FALSE(small->converted);
  // Exactly 1 MiB is neither small nor over a 1 MiB cap.
  const auto converted = qm::media::process_image(exact.string(), "exact.jpg", cap1);
  ASSERT_TRUE(converted.has_value()) << converted.error().message;
  EXPECT_TRUE(converted->converted);
  EXPECT_EQ(converted->path, file("exact_optimized.jpg").string());
}

// One scale, the smaller of the two ratios, is applied to both sides and the result is rounded.
// For 2001x1125 the ratios are 0.9595 and 0.96, so the height becomes 1125 * 0.9595 = 1079. For
// 1921x1081 the height limits, and the width becomes 1919. A maximum of 0 means no limit on that
// side: 4000x100 with a height of 50 gives 2000x50.
TEST_F(ImageProcessor, Fit) {
  struct Case {
    int w;
    int h;
    std::uint32_t max_w;
    std::uint32_t max_h;
    int want_w;
    int want_h;
  };
  const Case cases[] = {
      {2001, 1125, 1920, 1080, 1920, 1079},
      {1921, 1081, 1920, 1080, 1919, 1080},
      {5000, 1000, 1920, 1080, 1920, 384},
      {4000, 100, 0, 50, 2000, 50},
      {1600, 900, 1920, 1080, 1600, 900},  // inside the box: re-encoded at its size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const fs::path src = image_file("fit.jpg", c.w, c.h, ImageFormat::Jpeg);
    ImageProcessingConfig cfg = enabled();
    cfg.max_width = c.max_w;
    cfg.max_height = c.max_h;
    qm::test::LogCapture cap;
    // The orientation line counted below is logged at debug level, so the capture has to let that
    // level through.
    cap.set_filter("debug");
    const auto got = qm::media::process_image(src.string(), "fit.jpg", cfg);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(got->converted);
    EXPECT_EQ(got->path, file("fit_optimized.jpg").string());
    EXPECT_EQ(got->mime, "image/jpeg");
    EXPECT_EQ(got->size, fs::file_size(got->path));
    EXPECT_EQ(size_of(got->path), std::make_pair(c.want_w, c.want_h));
    // Comparing widths is enough, because each case in the table that shrinks also changes its
    // width.
    const bool resized = c.want_w != c.w;
    EXPECT_EQ(cap.count(fmt::format("Resized {}: {}x{} -> {}x{}", src.string(), c.w, c.h, c.want_w, c.want_h)),
              resized ? 1u : 0u);
    // No EXIF in the source: the orientation step is skipped with a DEBUG line.
    EXPECT_EQ(cap.with_prefix("EXIF AutoOrient skipped for " + src.string() + ": ").size(), 1u);
    // The cases share one file name. A copy left from the previous case could count as fresh if
    // the timestamps were equal, and would then be returned with the wrong size.
    fs::remove(got->path);
  }
}

TEST_F(ImageProcessor, OrientedPortraitFitsTheBox) {
  const std::string exif = fx::exif_block({{"Exif.Image.Orientation", "Short", "6"},
                                           {"Exif.GPSInfo.GPSLatitude", "Rational", "51/1 30/1 0/1"},
                                           {"Exif.GPSInfo.GPSLongitude", "Rational", "0/1 7/1 3900/100"}},
                                          fx::ByteOrder::big);
  // Orientation 6 swaps the sides, so 4000x2400 stands upright as 2400x4000. The height then
  // limits: 1080 / 4000 = 0.27, and 2400 * 0.27 = 648. Fitting before turning would give
  // 1800x1080, which turns into 1080x1800 and sticks out of the box.
  const fs::path src = image_file("IMG_7.JPG", 4000, 2400, ImageFormat::Jpeg, 2 * kMiB, exif);
  const auto got = qm::media::process_image(src.string(), "IMG_7.JPG", enabled());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->path, file("IMG_7_optimized.jpg").string());
  EXPECT_EQ(size_of(got->path), std::make_pair(648, 1080));
  // The copy carries neither the orientation nor the position.
  const auto orientation = qm::media::read_orientation(got->path);
  ASSERT_FALSE(orientation.has_value());
  EXPECT_EQ(orientation.error().message, "AutoOrient read EXIF: no EXIF data");
  EXPECT_EQ(qm::media::read_gps(got->path), std::nullopt);
  EXPECT_TRUE(qm::media::read_gps(src.string()).has_value());  // the source is untouched
}

TEST_F(ImageProcessor, PngInsideTheBoxIsReencodedEvenWhenLarger) {
  // Grey noise turned by its orientation becomes RGBA: the copy is larger than the source.
  std::string bytes = fx::encode(fx::noise_grey(1200, 1000), ImageFormat::Png);
  // Orientation 3 is a half turn, so width and height stay as they are and the picture remains
  // inside the default box.
  bytes = fx::with_exif(bytes, ImageFormat::Png,
                        fx::exif_block({{"Exif.Image.Orientation", "Short", "3"}}, fx::ByteOrder::little), 1200, 1000);
  const fs::path src = file("square.png");
  fx::write_file(src, fx::pad(bytes, ImageFormat::Png, kMiB));
  const auto got = qm::media::process_image(src.string(), "square.png", enabled());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->converted);
  EXPECT_EQ(got->path, file("square_optimized.png").string());
  EXPECT_EQ(got->mime, "image/png");
  EXPECT_EQ(size_of(got->path), std::make_pair(1200, 1000));
  // A larger result is still returned as the converted file. There is no fallback to the source
  // when re-encoding saves nothing.
  EXPECT_GT(got->size, fs::file_size(src));
  EXPECT_EQ(got->size, fs::file_size(got->path));
}

// The stem of the copy comes from the path on disk, while its extension comes from the file name
// argument and is lowercased. 1234_photo.JPEG with the name photo.JPEG therefore gives
// 1234_photo_optimized.jpeg.
TEST_F(ImageProcessor, NamesTheCopyAfterTheFileName) {
  // Staged under another name: the file name's extension decides the copy's extension and type.
  const fs::path src = image_file("1234_photo.JPEG", 1600, 900, ImageFormat::Jpeg);
  const auto got = qm::media::process_image(src.string(), "photo.JPEG", enabled());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->path, file("1234_photo_optimized.jpeg").string());
  EXPECT_EQ(got->mime, "image/jpeg");

  // PNG content named .jpg is decoded by its content and written as JPEG.
  const fs::path png_named_jpg = image_file("odd.jpg", 1600, 900, ImageFormat::Png);
  const auto odd = qm::media::process_image(png_named_jpg.string(), "odd.jpg", enabled());
  ASSERT_TRUE(odd.has_value()) << odd.error().message;
  EXPECT_EQ(odd->mime, "image/jpeg");
  // JPEG data starts with the bytes FF D8 FF, which proves that the content was converted and not
  // just labelled as JPEG.
  EXPECT_EQ(fx::read_file(odd->path).substr(0, 3), "\xFF\xD8\xFF");

  // The naming rules at their edges: no extension adds none, a leading dot belongs to the stem,
  // and a stem that is not valid UTF-8 is replaced by "image".
  const auto out = qm::media::optimized_output("/x/y/noext", "");
  EXPECT_EQ(out.path, fs::path("/x/y/noext_optimized"));
  EXPECT_EQ(qm::media::optimized_output("/x/.hidden", "a.gif").path, fs::path("/x/.hidden_optimized.gif"));
  EXPECT_EQ(qm::media::optimized_output("/x/\xFF.jpg", "a.TIFF").path, fs::path("/x/image_optimized.tiff"));
  EXPECT_EQ(qm::media::optimized_output("/x/\xFF.jpg", "a.TIFF").mime, "image/tiff");
}

TEST_F(ImageProcessor, EveryFormatRoundTripsWithoutMetadata) {
  const vips::VImage base = fx::pattern(360, 280);
  // An ICC profile on the source must survive; EXIF must not.
  const vips::VImage with_icc =
      base.icc_transform("srgb", vips::VImage::option()->set("input_profile", "srgb"));
  const std::string exif = fx::exif_block({{"Exif.Image.Orientation", "Short", "6"},
                                           {"Exif.GPSInfo.GPSLatitude", "Rational", "1/1 0/1 0/1"},
                                           {"Exif.GPSInfo.GPSLongitude", "Rational", "2/1 0/1 0/1"}},
                                          fx::ByteOrder::little);
  // The exif and icc flags say what is put into the source and so what is expected of the copy:
  // exif means it is turned on its side first, icc means the profile must still be there.
  struct Case {
    ImageFormat format;
    const char* ext;
    const char* mime;
    bool exif;
    bool icc;
  };
  const Case cases[] = {
      {ImageFormat::Jpeg, "jpg", "image/jpeg", true, true}, {ImageFormat::Png, "png", "image/png", true, true},
      {ImageFormat::WebP, "webp", "image/webp", true, true}, {ImageFormat::Tiff, "tif", "image/tiff", false, true},
      {ImageFormat::Gif, "gif", "image/gif", false, false},  {ImageFormat::Bmp, "bmp", "image/bmp", false, false},
  };
  ImageProcessingConfig cfg = enabled();
  // The box is smaller than the 360x280 picture, so each format goes through resizing too. The
  // scale is 240 / 360, and 280 * 2 / 3 = 186.67 rounds to 187. Orientation 6 only decides which
  // side is the long one.
  cfg.max_width = 240;
  cfg.max_height = 240;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    std::string bytes = fx::encode(c.icc ? with_icc : base, c.format);
    if (c.exif) bytes = fx::with_exif(bytes, c.format, exif, 360, 280);
    const fs::path src = file(std::string("src.") + c.ext);
    fx::write_file(src, fx::pad(bytes, c.format, kMiB));
    const auto got = qm::media::process_image(src.string(), src.filename().string(), cfg);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->mime, c.mime);
    auto out = qm::media::ImageSource::open(got->path);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->format(), c.format);
    // Turned upright (portrait) where the source said so, then fitted.
    EXPECT_EQ(out->width(), c.exif ? 187u : 240u);
    EXPECT_EQ(out->height(), c.exif ? 240u : 187u);
    EXPECT_EQ(qm::media::read_gps(got->path), std::nullopt);
    const auto orientation = qm::media::read_orientation(got->path);
    // Formats report a missing orientation differently: as a read error, as no value, or as 1,
    // which means upright. All three are fine, as a viewer will not turn the copy again.
    EXPECT_TRUE(!orientation || !*orientation || **orientation == 1);
    if (c.icc) {
      auto decoded = out->decode();
      ASSERT_TRUE(decoded.has_value());
      // libvips returns type 0 for a field that the image does not have.
      EXPECT_NE(decoded->get_typeof("icc-profile-data"), 0u) << "ICC profile kept";
    }
  }
}

TEST_F(ImageProcessor, ReusesAFreshCopyAndRebuildsAStaleOne) {
  const fs::path src = image_file("IMG_2.JPG", 2400, 1600, ImageFormat::Jpeg);
  const auto first = qm::media::process_image(src.string(), "IMG_2.JPG", enabled());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const fs::path out = first->path;
  // The time of the first build is the reference for the blocks below, which depend on each other
  // and have to run in this order.
  const auto built = fs::last_write_time(out);

  {
    qm::test::LogCapture cap;
    cap.set_filter("debug");
    const auto again = qm::media::process_image(src.string(), "IMG_2.JPG", enabled());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(cap.count(fmt::format("Reusing cached optimized output for {}: {} bytes", src.string(), first->size)), 1u);
    // An unchanged time shows that the copy was not written again, which the equal result alone
    // would not prove.
    EXPECT_EQ(fs::last_write_time(out), built);
  }
  {  // equal times count as fresh
    fs::last_write_time(src, built);
    qm::test::LogCapture cap;
    cap.set_filter("debug");
    ASSERT_TRUE(qm::media::process_image(src.string(), "IMG_2.JPG", enabled()).has_value());
    EXPECT_EQ(cap.with_prefix("Reusing cached optimized output for ").size(), 1u);
  }
  {  // a source newer than the copy
    // Setting the time explicitly avoids sleeping and does not depend on how finely the file
    // system records times.
    fs::last_write_time(src, built + std::chrono::seconds(5));
    qm::test::LogCapture cap;
    cap.set_filter("debug");
    const auto rebuilt = qm::media::process_image(src.string(), "IMG_2.JPG", enabled());
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_TRUE(rebuilt->converted);
    EXPECT_EQ(cap.with_prefix("Reusing cached optimized output for ").size(), 0u);
    EXPECT_NE(fs::last_write_time(out), built);
  }
  {  // an empty copy
    fx::write_file(out, "");
    // Dated after the source, the copy would pass as fresh by time alone. It is rebuilt because it
    // is empty.
    fs::last_write_time(out, fs::last_write_time(src) + std::chrono::seconds(5));
    const auto rebuilt = qm::media::process_image(src.string(), "IMG_2.JPG", enabled());
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_GT(fs::file_size(out), 0u);
    EXPECT_EQ(rebuilt->size, fs::file_size(out));
  }
}

TEST_F(ImageProcessor, FailuresLeaveNothingBehind) {
  const std::string full = fx::pad(fx::encode(fx::pattern(2400, 1800), ImageFormat::Jpeg, 95), ImageFormat::Jpeg,
                                   4 * kMiB);
  // Cut inside the scan data: the header still reads, the pixels do not.
  const fs::path truncated = file("cut.jpg");
  // For a file of 4194304 bytes this keeps 4194304 - 524288 - 200000 = 3470016 bytes, still well
  // over the 1 MiB below which it would be passed through undecoded.
  fx::write_file(truncated, full.substr(0, full.size() - (full.size() - 3 * kMiB) / 2 - 200'000));
  ASSERT_GE(fs::file_size(truncated), 2 * kMiB);

  // Checks that a failed decode is an internal error and that it leaves neither a copy nor a
  // temporary file. It scans the whole scratch folder, so it has to run before the older copy is
  // planted.
  auto expect_decode_error = [&](const fs::path& src, const std::string& name, const std::string& prefix) {
    const auto got = qm::media::process_image(src.string(), name, enabled());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, qm::error::ErrorKind::Internal);
    EXPECT_EQ(got.error().code, "internal.unspecified");
    EXPECT_TRUE(got.error().message.starts_with(prefix)) << got.error().message;
    EXPECT_FALSE(leftovers(scratch_.path()));
  };
  expect_decode_error(truncated, "cut.jpg", "Decode " + truncated.string() + ": ");

  // An older copy stays exactly as it was.
  const fs::path old_copy = file("cut_optimized.jpg");
  fx::write_file(old_copy, "earlier output");
  // The copy must look stale. If it were as new as the source it would be reused, and the decode
  // failure would never be reached.
  fs::last_write_time(old_copy, fs::last_write_time(truncated) - std::chrono::hours(1));
  {
    const auto got = qm::media::process_image(truncated.string(), "cut.jpg", enabled());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(fx::read_file(old_copy), "earlier output");
    EXPECT_FALSE(fs::exists(file("cut_optimized.jpg.quillmere-tmp")));
  }
  // Removed because the SVG case below searches the folder for leftovers again.
  fs::remove(old_copy);

  const fs::path huge = file("huge.png");
  // 20000 * 20000 is 400000000 pixels, four times the limit. The message reports the size the
  // header claims.
  fx::write_file(huge, fx::png_claiming(20000, 20000, kMiB));
  {
    const auto got = qm::media::process_image(huge.string(), "huge.png", enabled());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message,
              "Decode " + huge.string() + ": 20000x20000 pixels exceeds the decoding limit of 100000000");
  }

  const fs::path svg = file("x.png");
  std::string svg_text = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><!--";
  // The spaces sit inside an XML comment: they lift the file over 1 MiB while it stays a
  // well-formed SVG.
  svg_text.append(kMiB, ' ');
  svg_text += "--><rect width=\"10\" height=\"10\"/></svg>";
  fx::write_file(svg, svg_text);
  {
    const auto got = qm::media::process_image(svg.string(), "x.png", enabled());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message.starts_with("Decode " + svg.string()) ||
                got.error().message.starts_with("Guess format " + svg.string()))
        << got.error().message;
    EXPECT_FALSE(leftovers(scratch_.path()));
  }
  // libvips's general loaders never see backup content: they are blocked in this process.
  EXPECT_THROW(vips::VImage::svgload(svg.c_str()), vips::VError);
  EXPECT_THROW(vips::VImage::new_from_file(svg.c_str()), vips::VError);
  // libvips collects error text in a buffer shared by the process, so the two expected failures
  // would otherwise show up in a later error message.
  vips_error_clear();

  // The name photo.jpg passes the extension check although the path ends in .bin, so the failure
  // comes from looking at the content.
  const fs::path unknown = file("blob.bin");
  fx::write_file(unknown, std::string(2 * kMiB, 'z'));
  const auto guess = qm::media::process_image(unknown.string(), "photo.jpg", enabled());
  ASSERT_FALSE(guess.has_value());
  EXPECT_EQ(guess.error().message, "Guess format " + unknown.string() + ": unknown image format");

  // No folder to write into: the writer's Create error, and still nothing left behind.
  const auto encoded = qm::media::ImageSource::open(truncated.string());
  // Opening succeeds on the same cut file that failed to decode above. A successful open therefore
  // says nothing about whether the pixels can be read.
  ASSERT_TRUE(encoded.has_value());
  const auto write = qm::media::write_encoded_image(fx::pattern(8, 8), file("no/such/dir/x.png"), ImageFormat::Png, 75);
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().kind, qm::error::ErrorKind::Io);
  // The error names the temporary file: the output is first written under the full final name plus
  // a suffix.
  EXPECT_TRUE(write.error().message.starts_with("Create " + file("no/such/dir/x.png.quillmere-tmp").string() + ": "))
      << write.error().message;
}

// Converting would lose the animation, so a file with several frames is passed through. The frame
// count is known only after opening, which is why this reason comes after the name and size
// checks.
TEST_F(ImageProcessor, MultiFramePassesThrough) {
  const fs::path gif = file("anim.gif");
  fx::write_file(gif, fx::animated_gif(64, 48, 3, kMiB));
  qm::test::LogCapture cap;
  const auto got = qm::media::process_image(gif.string(), "anim.gif", enabled());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, qm::media::ProcessedImage::passthrough(gif.string(), fs::file_size(gif)));
  const auto* line = cap.find("image_processor passthrough", "image_passthrough");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->level, qm::log::Level::info);
  EXPECT_EQ(line->field("reason"), "MultiFrame { frames: 3 }");
  EXPECT_FALSE(leftovers(scratch_.path()));
}

}  // namespace
