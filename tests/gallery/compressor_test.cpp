/*
 * Checks how a gallery photo is turned into a smaller JPEG in a cache folder, and when it is
 * handed back untouched instead. The first tests feed sizes and dimensions to the pure planning
 * functions. The rest write real image files, run `compress_photo` on them through the fixture,
 * and then inspect the result, the file on disk and the captured log. Sources live under "backup"
 * and copies under "gallery_cache" in one scratch folder, so a file written to the wrong place can
 * be noticed. The last test covers reuse and removal of copies.
 */
#include "gallery/gallery_image_compressor.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media/image_decode.h"
#include "support/image_fixtures.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace qm::gallery::compressor_test {
namespace {

namespace fs = std::filesystem;
namespace fx = qm::test::media;
using media::ImageFormat;

// Passing no folder leaves the run without a cache, which one test uses to force a pass-through.
// Settings not named here keep their defaults.
GalleryCompressConfig run_config(std::optional<fs::path> out_dir, bool enabled = true) {
  GalleryCompressConfig cfg;
  cfg.out_dir = std::move(out_dir);
  cfg.enabled = enabled;
  return cfg;
}

// The markers before the scan, in order.
std::vector<std::uint8_t> jpeg_markers(const std::string& bytes) {
  std::vector<std::uint8_t> out;
  // The first two bytes are the JPEG start marker, which has no length field, so the walk begins
  // at the first real segment.
  std::size_t pos = 2;
  // Four bytes are needed for each step, two for the marker and two for the length. Truncated
  // data, or a position that does not land on 0xFF, ends the walk with the markers found so far.
  while (pos + 4 <= bytes.size() && static_cast<std::uint8_t>(bytes[pos]) == 0xFF) {
    const auto marker = static_cast<std::uint8_t>(bytes[pos + 1]);
    out.push_back(marker);
    // Compressed data follows the scan header, and it cannot be walked by segment lengths.
    if (marker == 0xDA) break;
    // The length is big-endian and counts its own two bytes but not the marker's. Bytes 00 10 mean
    // 16, so the next marker is 18 bytes on.
    const std::size_t len = static_cast<std::uint8_t>(bytes[pos + 2]) << 8 | static_cast<std::uint8_t>(bytes[pos + 3]);
    pos += 2 + len;
  }
  return out;
}

struct ImageInfo {
  int width = 0;
  int height = 0;
  int bands = 0;
  bool icc = false;
};

// A file that cannot be opened or decoded gives all zeros and no profile, so a bad output shows up
// as a failed size or band check.
ImageInfo info_of(const std::string& path) {
  auto source = media::ImageSource::open(path);
  if (!source) return {};
  auto image = source->decode();
  if (!image) return {};
  // libvips reports type 0 for a metadata field the image does not have.
  return {image->width(), image->height(), image->bands(), image->get_typeof("icc-profile-data") != 0};
}

class GalleryCompressor : public ::testing::Test {
 protected:
  // Debug lines are captured too, so the checks for an empty log cover them as well.
  void SetUp() override { logs_.set_filter("debug"); }

  fs::path file(const std::string& name) const { return scratch_.path() / "backup" / name; }
  fs::path cache() const { return scratch_.path() / "gallery_cache"; }

  // Rewriting a name replaces its contents. The folder is made on demand because a fresh scratch
  // folder has no "backup" yet.
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::create_directories(file(name).parent_path());
    fx::write_file(file(name), bytes);
    return file(name);
  }
  // With `min_size` the encoded file is padded up to that many bytes when it is smaller, which
  // sets the file size without changing the picture.
  fs::path jpeg(const std::string& name, const vips::VImage& image, std::size_t min_size = 0) {
    std::string bytes = fx::encode(image, ImageFormat::Jpeg, 95);
    if (min_size > bytes.size()) bytes = fx::pad(std::move(bytes), ImageFormat::Jpeg, min_size);
    return write(name, bytes);
  }
  error::Result<media::ProcessedImage> compress(const fs::path& src, const std::string& name, bool enabled = true) {
    return compress_photo(src.string(), name, run_config(cache(), enabled));
  }
  // The checks every finished copy must pass: it is a JPEG, it lies directly in the cache under
  // the name derived from the source path, and the size reported is the size on disk.
  void expect_copy(const media::ProcessedImage& got, const fs::path& src) {
    EXPECT_TRUE(got.converted);
    EXPECT_EQ(got.mime, "image/jpeg");
    EXPECT_EQ(got.path, gallery_copy_path(src.string(), cache()).string());
    EXPECT_EQ(fs::path(got.path).parent_path(), cache());
    EXPECT_EQ(got.size, fs::file_size(got.path));
    // 0xC0 marks a baseline frame, while a progressive file would carry 0xC2. 0xE1 is the APP1
    // segment that holds Exif, which has to be gone once the rotation is applied to the pixels.
    const auto markers = jpeg_markers(fx::read_file(got.path));
    EXPECT_NE(std::find(markers.begin(), markers.end(), 0xC0), markers.end()) << "baseline SOF0";
    EXPECT_EQ(std::find(markers.begin(), markers.end(), 0xE1), markers.end()) << "no APP1";
  }

  test::ScratchDir scratch_;
  test::LogCapture logs_;
};

// The rows sit on both sides of each boundary. Below 307,200 bytes the target is 18% of the size
// rounded down, so 307,199 gives 55,295; from there on it is 81,920. The quality follows size
// divided by target: 409,600 is exactly 5 times the target and still starts at 60, one byte more
// starts at 40, and above 15 times, past 1,228,800, it starts at 25. An empty file gets a target
// of 1, which keeps that division valid.
TEST(GalleryCompressorRules, TargetAndFirstQuality) {
  const GalleryCompressConfig cfg;
  const struct {
    std::uint64_t size, target;
    int quality;
  } cases[] = {
      {150'000, 27'000, 40},   {307'199, 55'295, 40},   {307'200, 81'920, 60},   {409'600, 81'920, 60},
      {409'601, 81'920, 40},   {1'228'800, 81'920, 40}, {1'228'801, 81'920, 25}, {0, 1, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(compress_target(c.size, cfg), c.target);
    EXPECT_EQ(first_quality(c.size, c.target, cfg), c.quality);
  }
}

TEST(GalleryCompressorRules, PassBoxesAndFittedDimensions) {
  const GalleryCompressConfig cfg;
  // Each box is nine tenths of the one before, rounded to the nearest whole number: 1728 x 0.9 =
  // 1555.2 becomes 1555, and 972 x 0.9 = 874.8 becomes 875.
  EXPECT_EQ(pass_box(0, cfg), (GalleryDims{1920, 1080}));
  EXPECT_EQ(pass_box(1, cfg), (GalleryDims{1728, 972}));
  EXPECT_EQ(pass_box(2, cfg), (GalleryDims{1555, 875}));
  // The sources are one that matches the box's shape, a portrait, a wide panorama and one already
  // small. The portrait is limited by height: 1080 / 3000 = 0.36, and 2000 x 0.36 = 720. The
  // 1600x900 picture fits the first two boxes and stays as it is, since pictures are never
  // enlarged, and shrinks only at the third.
  const struct {
    GalleryDims source;
    GalleryDims passes[3];
  } cases[] = {
      {{3840, 2160}, {{1920, 1080}, {1728, 972}, {1555, 875}}},
      {{2000, 3000}, {{720, 1080}, {648, 972}, {583, 875}}},
      {{8000, 2000}, {{1920, 480}, {1728, 432}, {1555, 389}}},
      {{1600, 900}, {{1600, 900}, {1600, 900}, {1555, 875}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.source.width, c.source.height));
    // Carried over between passes, so rounding from one pass feeds the next.
    GalleryDims working = c.source;
    for (std::uint32_t pass = 0; pass < 3; ++pass) {
      working = fit_inside(working, pass_box(pass, cfg));  // each pass from the previous one's output
      EXPECT_EQ(working, c.passes[pass]) << "pass " << pass + 1;
    }
  }
}

TEST_F(GalleryCompressor, CopiesAreUprightBaselineJpegsInTheCache) {
  // Orientation 6: a 300x200 picture stored sideways comes out 200x300.
  const std::string exif = fx::exif_block({{"Exif.Image.Orientation", "Short", "6"}}, fx::ByteOrder::little);
  // Grey noise at 300x200; the Exif block added below says the viewer must turn it by a quarter.
  const std::string sideways = fx::encode(fx::noise_grey(300, 200), ImageFormat::Jpeg, 95);
  const fs::path turned = write("turned", fx::with_exif(sideways, ImageFormat::Jpeg, exif, 300, 200));
  auto got = compress(turned, "IMG_0001.JPG");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  expect_copy(*got, turned);
  EXPECT_EQ(info_of(got->path).width, 200);
  EXPECT_EQ(info_of(got->path).height, 300);
  const auto* complete = logs_.find("Gallery compress complete", "gallery_diag");
  ASSERT_NE(complete, nullptr);
  // The logged dimensions are those after turning, so width and height are already swapped when
  // the boxes are applied.
  EXPECT_EQ(complete->field("original_dims"), "200x300");
  EXPECT_EQ(logs_.count("EXIF auto-orient skipped"), 0u);

  // The count below must cover the second picture alone. This one has no Exif block, so there is
  // nothing to turn and exactly one skip line is expected.
  logs_.clear();
  const fs::path plain = jpeg("plain", fx::pattern(320, 240));
  got = compress(plain, "IMG_0002.jpeg");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  expect_copy(*got, plain);
  EXPECT_EQ(logs_.count("EXIF auto-orient skipped"), 1u);

  // Alpha is dropped; an ICC profile the source had stays.
  const vips::VImage rgba = fx::pattern(64, 48).bandjoin_const({128});
  // The added constant band makes four bands, and PNG keeps it. JPEG has no alpha, so the copy
  // must come back with three.
  const fs::path png = write("alpha", fx::encode(rgba, ImageFormat::Png));
  got = compress(png, "IMG_0003.PNG");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  expect_copy(*got, png);
  EXPECT_EQ(info_of(got->path).bands, 3);

  const vips::VImage tagged = fx::pattern(64, 48).icc_export(vips::VImage::option()->set("output_profile", "srgb"));
  const fs::path icc = write("icc", fx::encode(tagged, ImageFormat::Jpeg, 95));
  // Confirms that the source really carries a profile; otherwise the check on the copy would say
  // nothing about keeping it.
  ASSERT_TRUE(info_of(icc.string()).icc);
  got = compress(icc, "IMG_0004.JPG");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  expect_copy(*got, icc);
  EXPECT_TRUE(info_of(got->path).icc);
}

// Noise compresses badly, which pushes the loop through its quality steps and smaller boxes.
// Whether the target is reached depends on the encoder, so the test accepts either ending and
// checks what holds for both.
TEST_F(GalleryCompressor, NoisyPhotoEndsWithinThreePassesAtAPlannedSize) {
  const fs::path src = jpeg("noisy", fx::noise_grey(3840, 2160));
  const auto got = compress(src, "IMG_0100.JPG");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  expect_copy(*got, src);
  const auto* hit = logs_.find("Gallery: hit target", "gallery_diag");
  const auto* floor = logs_.find("Gallery: floor quality reached, accepting best-effort buffer", "gallery_diag");
  ASSERT_TRUE(hit != nullptr || floor != nullptr);
  // Exactly which line was logged does not matter from here on, as both carry the iteration count
  // and the final dimensions.
  const auto* end = hit != nullptr ? hit : floor;
  if (floor != nullptr) {
    EXPECT_EQ(floor->field("quality"), "10");
  }
  EXPECT_LE(std::stoi(*end->field("iterations")), 3);
  // A 3840x2160 source can end only at one of the three sizes listed for it in the planning test.
  // The file itself is then measured, so the log cannot claim a size that was not written.
  const std::string dims = *end->field("width") + "x" + *end->field("height");
  EXPECT_TRUE(dims == "1920x1080" || dims == "1728x972" || dims == "1555x875") << dims;
  const auto info = info_of(got->path);
  EXPECT_EQ(fmt::format("{}x{}", info.width, info.height), dims);
}

// Goes through the ways a call can end without a copy. Some return the source unchanged as a
// success, and others return an error; each block asserts which of the two applies and, where it
// matters, what was logged.
TEST_F(GalleryCompressor, PassThroughAndErrors) {
  const fs::path small = jpeg("small", fx::pattern(40, 30));
  {
    SCOPED_TRACE("switch off");
    logs_.clear();
    const auto got = compress(small, "IMG_0001.JPG", false);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, media::ProcessedImage::passthrough(small.string(), fs::file_size(small)));
    EXPECT_EQ(logs_.size(), 0u);
  }
  // A HEIF name is decided before the on/off switch is looked at: both settings pass the file
  // through and both log it, unlike the silent case above.
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    logs_.clear();
    const auto got = compress(small, "IMG_0009.heif", enabled);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->converted);
    EXPECT_NE(logs_.find("HEIC compiled out — passthrough", "gallery_diag"), nullptr);
  }
  {
    SCOPED_TRACE("over the cap, and exactly at it");
    const fs::path over = file("over");
    // A sparse file has the size without taking up the disk space. One byte over the cap is enough
    // to pass it through, although both logged figures read 50 in whole megabytes.
    fx::write_sparse(over, 50 * fx::kMiB + 1);
    auto got = compress(over, "IMG_0040.JPG");
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->converted);
    const auto* warn = logs_.find("Gallery compressor: file exceeds size cap, passthrough", "gallery_diag");
    ASSERT_NE(warn, nullptr);
    EXPECT_EQ(warn->field("size_mb"), "50");
    EXPECT_EQ(warn->field("cap_mb"), "50");
    // Exactly 50 MiB is still allowed, so the file goes on to format detection. Zero bytes are no
    // known image, and the "Guess" error proves that the size check let it by.
    const fs::path at_cap = write("at_cap", std::string(50 * fx::kMiB, '\0'));
    got = compress(at_cap, "IMG_0041.JPG");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, error::ErrorKind::Internal);
    EXPECT_TRUE(got.error().message.starts_with("Guess " + at_cap.string() + ": ")) << got.error().message;
  }
  // The contents are a good JPEG, so it is the name that decides: a video extension or none at all
  // means no compression and no log line.
  for (const std::string name : {"clip.MOV", "IMG_0042"}) {
    SCOPED_TRACE(name);
    logs_.clear();
    const auto got = compress(small, name);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->converted);
    EXPECT_EQ(logs_.size(), 0u);
  }
  {
    SCOPED_TRACE("missing source");
    const auto got = compress(file("gone"), "IMG.JPG");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, error::ErrorKind::Io);
    EXPECT_EQ(got.error().message, "Gallery compressor: source file not found: " + file("gone").string());
  }
  {
    SCOPED_TRACE("no cache folder: nothing is written beside the source");
    // Counts the entries in the source's folder before and after, so a stray temporary file or
    // copy left there would be seen.
    const auto count = [&] {
      return std::distance(fs::directory_iterator(small.parent_path()), fs::directory_iterator{});
    };
    const auto before = count();
    const auto got = compress_photo(small.string(), "IMG.JPG", run_config(std::nullopt));
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->converted);
    EXPECT_EQ(count(), before);
  }
  // `prefix` names the step that must fail and `contains` a text the message must include; an
  // empty one matches anything. The HEIC row passes an explicit length of 24 because the literal
  // holds zero bytes, and it is split after \x18 since the "f" of "ftyp" would otherwise be read
  // as another hex digit. The large PNG claims 900,000,000 pixels in its header, and the error
  // must mention the limit of 100000000.
  const struct {
    std::string label;
    std::string bytes;
    std::string prefix;
    std::string contains;
  } failures[] = {
      {"HEIC bytes named .JPG", std::string("\0\0\0\x18" "ftypheic\0\0\0\0heicmif1", 24) + std::string(4000, 'h'),
       "Guess ", ""},
      {"a header claiming 30000x30000", fx::png_claiming(30000, 30000, 4096), "Decode ", "100000000"},
      {"corrupt JPEG", fx::encode(fx::pattern(64, 64), ImageFormat::Jpeg).substr(0, 300), "Decode ", ""},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.label);
    // The first four letters of each label differ, so every case gets its own source file and its
    // own cache path.
    const fs::path src = write(f.label.substr(0, 4) + "blob", f.bytes);
    const auto got = compress(src, "IMG_5.JPG");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, error::ErrorKind::Internal);
    EXPECT_TRUE(got.error().message.starts_with(f.prefix + src.string() + ": ")) << got.error().message;
    EXPECT_NE(got.error().message.find(f.contains), std::string::npos) << got.error().message;
  }
  {
    SCOPED_TRACE("three-frame GIF");
    logs_.clear();
    // A still copy would lose the animation, so a picture with more than one frame is returned as
    // it is.
    const fs::path gif = write("anim", fx::animated_gif(32, 32, 3, 0));
    const auto got = compress(gif, "IMG_0050.GIF");
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_FALSE(got->converted);
    const auto* line = logs_.find("Gallery compressor: multi-frame image, passthrough", "gallery_diag");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->field("frames"), "3");
  }
}

// A copy is reused as long as it is not older than its source, and removal touches files inside
// the cache folder alone. The steps build on each other: the copy made first is reused, remade and
// at last deleted.
TEST_F(GalleryCompressor, ReusesAFreshCopyAndCleansOnlyInsideTheCache) {
  const fs::path src = jpeg("reuse", fx::pattern(800, 600).gaussblur(4), 400'000);
  const auto first = compress(src, "IMG_0001.JPG");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const auto made = fs::last_write_time(first->path);
  const auto again = compress(src, "IMG_0001.JPG");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_NE(logs_.find("Reusing cached gallery compression", "gallery_diag"), nullptr);
  // An unchanged modification time shows that the copy was not written again, which the equal
  // results alone would not prove.
  EXPECT_EQ(fs::last_write_time(first->path), made);

  logs_.clear();
  // Dating the source five seconds after the copy makes the copy stale without touching the
  // picture, so the next call has to compress again.
  fs::last_write_time(src, made + std::chrono::seconds(5));
  ASSERT_TRUE(compress(src, "IMG_0001.JPG").has_value());
  EXPECT_EQ(logs_.find("Reusing cached gallery compression", "gallery_diag"), nullptr);
  EXPECT_NE(logs_.find("Gallery compress complete", "gallery_diag"), nullptr);

  // The same picture path in another folder gets its own copy.
  EXPECT_NE(gallery_copy_path(src.string(), cache()), gallery_copy_path("/other" + src.string(), cache()));

  // Lies beside the cache folder. The path given for it starts with the cache's own path and
  // leaves through "..", so a plain prefix comparison would wrongly delete it.
  const fs::path victim = scratch_.path() / "victim.jpg";
  fx::write_file(victim, "keep");
  cleanup_gallery_cache((cache() / ".." / "victim.jpg").string(), cache());
  cleanup_gallery_cache(src.string(), cache());
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(src));
  cleanup_gallery_cache(first->path, cache());
  EXPECT_FALSE(fs::exists(first->path));
  logs_.clear();
  // The file is already gone, so removal fails. The failure is logged and the caller sees nothing.
  cleanup_gallery_cache(first->path, cache());
  EXPECT_NE(logs_.find("gallery cache cleanup failed (non-fatal)", "gallery_diag"), nullptr);
}

}  // namespace
}  // namespace qm::gallery::compressor_test
