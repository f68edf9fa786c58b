/*
 * Checks how the orientation and the GPS position are read from the EXIF data of image files. Most
 * tests write an image with chosen tags, run the reader on its path and compare pixels or
 * coordinates. Orientation is applied to an image already decoded from that path, and a file
 * without readable EXIF is an error there. The GPS reader instead answers with an empty value and
 * logs nothing. The main tables run with little-endian and big-endian tag blocks alike.
 */
#include "media/exif.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/image_decode.h"
#include "support/image_fixtures.h"
#include "media/image_processor.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
namespace fx = qm::test::media;
using qm::media::ImageFormat;

namespace {

class Exif : public ::testing::Test {
 protected:
  fs::path file(const std::string& name) const { return scratch_.path() / name; }

  // The image comes back as stored, without its orientation applied; tests make that call
  // themselves and can look at the image before and after.
  vips::VImage decode(const fs::path& path) {
    auto source = qm::media::ImageSource::open(path.string());
    EXPECT_TRUE(source.has_value()) << (source ? "" : source.error().message);
    auto image = source->decode();
    EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().message);
    return *image;
  }

  qm::test::ScratchDir scratch_;
};

struct Point {
  int x;
  int y;
};

// Where a source pixel (x, y) of a w x h image lands for each orientation value.
Point moved(int value, int x, int y, int w, int h) {
  switch (value) {
    case 2: return {w - 1 - x, y};
    case 3: return {w - 1 - x, h - 1 - y};
    case 4: return {x, h - 1 - y};
    case 5: return {y, x};
    case 6: return {h - 1 - y, x};
    case 7: return {h - 1 - y, w - 1 - x};
    case 8: return {y, w - 1 - x};
    default: return {x, y};
  }
}

TEST_F(Exif, OrientationTable) {
  // Unequal sides make a missing or unwanted swap show up in the size alone.
  const int w = 3;
  const int h = 2;
  const vips::VImage source = fx::pattern(w, h);
  const std::string png = fx::encode(source, ImageFormat::Png);

  // The tag's type counts as well as its value: 6 rotates as a Short but is ignored as an SShort
  // or a Long. The values 0, 1 and 9 change nothing.
  struct Case {
    const char* type;
    const char* value;
    int transform;  // 0: untouched
  };
  const Case cases[] = {
      {"Short", "2", 2}, {"Short", "3", 3}, {"Short", "4", 4}, {"Short", "5", 5}, {"Short", "6", 6},
      {"Short", "7", 7}, {"Short", "8", 8}, {"Short", "0", 0}, {"Short", "1", 0}, {"Short", "9", 0},
      {"SShort", "6", 0}, {"Long", "6", 0}, {"Short", "6 1", 6},  // only the first value counts
  };
  for (const auto order : {fx::ByteOrder::little, fx::ByteOrder::big}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.type) + " " + c.value + (order == fx::ByteOrder::big ? " MM" : " II"));
      const fs::path path = file("o.png");
      fx::write_file(path, fx::with_exif(png, ImageFormat::Png,
                                         fx::exif_block({{"Exif.Image.Orientation", c.type, c.value}}, order), w, h));
      vips::VImage image = decode(path);
      const int decoded_bands = image.bands();
      // The path goes along with the image because the tag is read from the file.
      ASSERT_TRUE(qm::media::apply_exif_orientation(image, path.string()).has_value());
      // libvips works lazily. Copying to memory runs the pending steps once, so the pixel loop
      // reads finished data.
      image = image.copy_memory();
      const bool swaps = c.transform >= 5;
      ASSERT_EQ(image.width(), swaps ? h : w);
      ASSERT_EQ(image.height(), swaps ? w : h);
      if (c.transform == 0) {
        EXPECT_EQ(image.bands(), decoded_bands);  // the decoded layout is kept
      } else {
        EXPECT_EQ(image.bands(), 4);
        EXPECT_EQ(image.format(), VIPS_FORMAT_UCHAR);
      }
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const Point to = moved(c.transform, x, y, w, h);
          auto want = fx::pixel(source, x, y);
          // A transformed image comes back with four 8-bit bands, so the expected pixel gains an
          // opaque alpha of 255. An untouched one keeps its bands.
          if (c.transform != 0) want.push_back(255);
          EXPECT_EQ(fx::pixel(image, to.x, to.y), want) << "source pixel " << x << "," << y;
        }
      }
    }
  }
}

TEST_F(Exif, Orientation8TopRowIsRightColumn) {
  const vips::VImage source = fx::pattern(3, 2);
  const fs::path path = file("r.png");
  fx::write_file(path, fx::with_exif(fx::encode(source, ImageFormat::Png), ImageFormat::Png,
                                     fx::exif_block({{"Exif.Image.Orientation", "Short", "8"}}, fx::ByteOrder::little),
                                     3, 2));
  vips::VImage image = decode(path);
  ASSERT_TRUE(qm::media::apply_exif_orientation(image, path.string()).has_value());
  ASSERT_EQ(image.width(), 2);
  // Written out by hand as a check that does not depend on `moved`: the new top row, left to
  // right, is the source's right column from top to bottom.
  for (int x = 0; x < 2; ++x) {
    auto want = fx::pixel(source, 2, x);
    want.push_back(255);
    EXPECT_EQ(fx::pixel(image, x, 0), want);
  }
}

TEST_F(Exif, OrientationErrors) {
  const fs::path png = file("plain.png");
  fx::write_file(png, fx::encode(fx::pattern(4, 4), ImageFormat::Png));
  // This one valid image serves all three calls, so each error stems from the path given with it.
  vips::VImage image = decode(png);
  auto no_exif = qm::media::apply_exif_orientation(image, png.string());
  ASSERT_FALSE(no_exif.has_value());
  // A readable file without EXIF is an error, not a quiet success, and its kind differs from that
  // of a file that cannot be opened.
  EXPECT_EQ(no_exif.error().kind, qm::error::ErrorKind::Internal);
  EXPECT_EQ(no_exif.error().code, "internal.unspecified");
  EXPECT_TRUE(no_exif.error().message.starts_with("AutoOrient read EXIF: ")) << no_exif.error().message;

  const fs::path missing = file("missing.jpg");
  auto gone = qm::media::apply_exif_orientation(image, missing.string());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, qm::error::ErrorKind::Io);
  EXPECT_EQ(gone.error().code, "io.unspecified");
  EXPECT_TRUE(gone.error().message.starts_with("AutoOrient open " + missing.string() + ": ")) << gone.error().message;

  // A "path" shaped like a URL is a local file name, never fetched.
  auto url = qm::media::apply_exif_orientation(image, "http://127.0.0.1:9/x.jpg");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().kind, qm::error::ErrorKind::Io);
}

// An empty `want` means that the reader must give no position at all, not half of one.
struct GpsCase {
  const char* name;
  std::vector<fx::ExifTag> tags;
  qm::media::GpsPosition want;
};

std::vector<GpsCase> gps_cases() {
  // 51 + 30/60 + 0/3600 = 51.5 degrees.
  const fx::ExifTag lat{"Exif.GPSInfo.GPSLatitude", "Rational", "51/1 30/1 0/1"};
  // 0 + 7/60 + 39/3600 = 0.1275 degrees, the seconds being written as 3900/100.
  const fx::ExifTag lon{"Exif.GPSInfo.GPSLongitude", "Rational", "0/1 7/1 3900/100"};
  auto ref = [](const char* key, const char* v) { return fx::ExifTag{key, "Ascii", v}; };
  const auto lat_n = ref("Exif.GPSInfo.GPSLatitudeRef", "N");
  const auto lon_w = ref("Exif.GPSInfo.GPSLongitudeRef", "W");
  // S and W negate whichever coordinate they stand on, so W on a latitude gives -51.5, while a
  // lower-case w or a missing letter leaves it positive. Each coordinate must be three unsigned
  // rationals with non-zero denominators, and a fault in one discards both. In the south east row,
  // 10 + 30/60 + 36/3600 gives 10.51.
  return {
      {"greenwich", {lat, lat_n, lon, lon_w}, qm::media::LatLon{51.5, -0.1275}},
      {"south east", {{"Exif.GPSInfo.GPSLatitude", "Rational", "10/1 30/1 3600/100"},
                      ref("Exif.GPSInfo.GPSLatitudeRef", "S"),
                      {"Exif.GPSInfo.GPSLongitude", "Rational", "20/1 15/1 0/1"},
                      ref("Exif.GPSInfo.GPSLongitudeRef", "E")},
       qm::media::LatLon{-10.51, 20.25}},
      {"W on latitude", {lat, ref("Exif.GPSInfo.GPSLatitudeRef", "W"), lon, lon_w}, qm::media::LatLon{-51.5, -0.1275}},
      {"lower-case ref", {lat, ref("Exif.GPSInfo.GPSLatitudeRef", "w"), lon}, qm::media::LatLon{51.5, 0.1275}},
      {"no refs", {lat, lon}, qm::media::LatLon{51.5, 0.1275}},
      {"longitude of 4", {lat, lat_n, {"Exif.GPSInfo.GPSLongitude", "Rational", "0/1 7/1 3900/100 1/1"}, lon_w},
       std::nullopt},
      {"latitude of 2", {{"Exif.GPSInfo.GPSLatitude", "Rational", "51/1 30/1"}, lon}, std::nullopt},
      {"no longitude", {lat, lat_n}, std::nullopt},
      {"zero denominator, latitude degrees", {{"Exif.GPSInfo.GPSLatitude", "Rational", "51/0 30/1 0/1"}, lon},
       std::nullopt},
      {"zero denominator, latitude minutes", {{"Exif.GPSInfo.GPSLatitude", "Rational", "51/1 0/0 0/1"}, lon},
       std::nullopt},
      {"zero denominator, longitude seconds", {lat, {"Exif.GPSInfo.GPSLongitude", "Rational", "0/1 7/1 3900/0"}},
       std::nullopt},
      {"signed rational", {{"Exif.GPSInfo.GPSLatitude", "SRational", "51/1 30/1 0/1"}, lon}, std::nullopt},
  };
}

// `tiff` and `heif_ext` select a writer of their own, and `format` is then not used; it matters
// for the rows that have neither.
struct Container {
  const char* name;
  ImageFormat format;
  bool tiff = false;
  const char* heif_ext = nullptr;
  bool segments_first = false;  // JPEG: an XMP APP1, a comment and a fill byte before the EXIF block
};

// `jpeg` with segments a camera or editor puts before the EXIF block, right after its start marker.
std::string with_segments_first(const std::string& jpeg) {
  // A JPEG segment's length counts its own two bytes but not the marker, high byte first. The 12
  // characters of the comment below give 14, stored as 00 0E.
  const auto segment = [](char marker, const std::string& payload) {
    const std::size_t length = payload.size() + 2;
    return std::string{'\xFF', marker, static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)} + payload;
  };
  // The explicit count of 29 keeps the zero byte that ends the identifier. XMP shares the marker
  // E1 with EXIF, so a reader that takes the first E1 segment for EXIF finds no position.
  const std::string xmp = segment('\xE1', std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>");
  // The first two bytes are the start marker. The extra FF is a fill byte, which JPEG allows
  // before a marker, so the next segment begins with FF FF.
  return jpeg.substr(0, 2) + xmp + segment('\xFE', "made by hand") + "\xFF" + jpeg.substr(2);
}

// Five containers, two byte orders and twelve cases make 120 reads; with an HEVC encoder, 24 more
// files are each read under two names.
TEST_F(Exif, GpsTable) {
  const vips::VImage image = fx::pattern(16, 16);
  std::vector<Container> containers = {{"jpeg", ImageFormat::Jpeg},
                                       {"jpeg with segments first", ImageFormat::Jpeg, false, nullptr, true},
                                       {"png", ImageFormat::Png},
                                       {"webp", ImageFormat::WebP},
                                       {"tiff", ImageFormat::Tiff, true}};
  const bool heic = fx::heic_encoder_available();
  if (heic) containers.push_back({"heic", ImageFormat::Jpeg, false, "heic"});
  qm::test::LogCapture cap;
  // At trace level even the most detailed line would be captured, which gives the final check for
  // an empty log its weight.
  cap.set_filter("trace");
  for (const auto& container : containers) {
    for (const auto order : {fx::ByteOrder::little, fx::ByteOrder::big}) {
      for (const auto& c : gps_cases()) {
        SCOPED_TRACE(std::string(container.name) + (order == fx::ByteOrder::big ? " MM " : " II ") + c.name);
        fs::path path;
        if (container.tiff) {
          path = file("g.tif");
          fx::write_tiff_with_exif(path, image, c.tags, order);
        } else if (container.heif_ext) {
          path = file(std::string("g.") + container.heif_ext);
          fx::write_heic(path, image, fx::exif_block(c.tags, order));
        } else {
          // The extension says nothing about the format, so the reader has to recognise it from
          // the content.
          path = file("g.img");
          std::string bytes = fx::with_exif(fx::encode(image, container.format), container.format,
                                            fx::exif_block(c.tags, order), 16, 16);
          fx::write_file(path, container.segments_first ? with_segments_first(bytes) : bytes);
        }
        std::vector<fs::path> paths{path};
        if (container.heif_ext) {  // the same container under its other name
          paths.push_back(file("g.heif"));
          fs::copy_file(path, paths.back(), fs::copy_options::overwrite_existing);
        }
        for (const auto& p : paths) {
          const auto got = qm::media::read_gps(p.string());
          // Asserted, so that a mismatch ends the test before an empty expected value is read.
          ASSERT_EQ(got.has_value(), c.want.has_value()) << p;
          if (got) {
            EXPECT_NEAR(got->latitude, c.want->latitude, 1e-12);
            EXPECT_NEAR(got->longitude, c.want->longitude, 1e-12);
          }
        }
      }
    }
  }
  EXPECT_EQ(cap.size(), 0u) << "read_gps logs nothing";
  // The skip comes last, after the other containers have been checked.
  if (!heic) GTEST_SKIP() << "libheif has no HEVC encoder here, so the HEIC/HEIF rows could not be written";
}

TEST_F(Exif, GpsAbsentWithoutExifAndSilent) {
  const vips::VImage image = fx::pattern(16, 16);
  std::vector<fs::path> files;
  for (const auto format : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::WebP, ImageFormat::Tiff,
                            ImageFormat::Gif, ImageFormat::Bmp}) {
    // The number is taken before the entry is added, giving plain0 to plain5, again without an
    // extension to hint at the format.
    files.push_back(file("plain" + std::to_string(files.size())));
    fx::write_file(files.back(), fx::encode(image, format));
  }
  if (fx::heic_encoder_available()) {
    files.push_back(file("plain.heic"));
    fx::write_heic(files.back(), image, "");
  }
  files.push_back(file("garbage.jpg"));
  // Begins like a JPEG but holds no segments, so recognising the start is not enough to read it.
  // The file added next is never created.
  fx::write_file(files.back(), "\xFF\xD8\xFF not really");
  files.push_back(file("missing.jpg"));

  // The capture starts after the files are written, so it covers the reads alone.
  qm::test::LogCapture cap;
  cap.set_filter("trace");
  for (const auto& f : files) EXPECT_EQ(qm::media::read_gps(f.string()), std::nullopt) << f;
  EXPECT_EQ(cap.size(), 0u);
}

}  // namespace
