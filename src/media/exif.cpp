#include "media/exif.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <fmt/format.h>
#include <libheif/heif.h>

#include "media/media_init.h"
#include "sys/unique_fd.h"

namespace qm::media {

namespace {

struct ExifFailure {
  bool open_failed = false;
  std::string text;
};

// An Exif item larger than this is not an EXIF block anyone wrote on purpose.
constexpr std::size_t kMaxHeifExifItem = 16u << 20;

bool is_bmff(int fd) {
  char head[12];
  return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && std::memcmp(head + 4, "ftyp", 4) == 0;
}

// libheif reads the container through our descriptor.
struct HeifFile {
  int fd = -1;
  std::int64_t size = 0;
  std::int64_t position = 0;
};

heif_reader heif_file_reader() {
  heif_reader reader{};
  reader.reader_api_version = 1;
  reader.get_position = [](void* self) { return static_cast<HeifFile*>(self)->position; };
  reader.read = [](void* data, std::size_t size, void* self) {
    auto* f = static_cast<HeifFile*>(self);
    auto* out = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = ::pread(f->fd, out, size, static_cast<off_t>(f->position));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      out += n;
      size -= static_cast<std::size_t>(n);
      f->position += n;
    }
    return 0;
  };
  reader.seek = [](std::int64_t position, void* self) {
    static_cast<HeifFile*>(self)->position = position;
    return 0;
  };
  reader.wait_for_file_size = [](std::int64_t target, void* self) {
    return target > static_cast<HeifFile*>(self)->size ? heif_reader_grow_status_size_beyond_eof
                                                        : heif_reader_grow_status_size_reached;
  };
  return reader;
}

// The primary image's Exif item, through libheif, for HEIC/HEIF files whose block exiv2 does not
// find. The item starts with a 4-byte offset to the TIFF header.
Exiv2::ExifData heif_exif(int fd) {
  Exiv2::ExifData data;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return data;
  HeifFile file{fd, static_cast<std::int64_t>(st.st_size), 0};
  const heif_reader reader = heif_file_reader();
  std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), &heif_context_free);
  if (!ctx || heif_context_read_from_reader(ctx.get(), &reader, &file, nullptr).code != heif_error_Ok) return data;
  heif_image_handle* raw = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &raw).code != heif_error_Ok) return data;
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(raw, &heif_image_handle_release);
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1) return data;
  const std::size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
  if (size < 4 || size > kMaxHeifExifItem) return data;
  std::vector<Exiv2::byte> item(size);
  if (heif_image_handle_get_metadata(handle.get(), id, item.data()).code != heif_error_Ok) return data;
  const std::size_t offset = static_cast<std::size_t>(item[0]) << 24 | static_cast<std::size_t>(item[1]) << 16 |
                             static_cast<std::size_t>(item[2]) << 8 | item[3];
  if (offset > size - 4) return data;
  std::size_t start = 4 + offset;
  if (size - start >= 6 && std::memcmp(item.data() + start, "Exif\0\0", 6) == 0) start += 6;
  Exiv2::ExifParser::decode(data, item.data() + start, static_cast<std::uint32_t>(size - start));
  return data;
}

// JPEG markers the EXIF walk knows: a segment without a length (fill, restart, TEM), and the two
// after which no APP1 segment comes.
constexpr unsigned char kJpegSoi = 0xD8, kJpegEoi = 0xD9, kJpegSos = 0xDA, kJpegApp1 = 0xE1, kJpegTem = 0x01;
constexpr unsigned char kJpegRst0 = 0xD0, kJpegRst7 = 0xD7;
constexpr std::string_view kJpegExifId{"Exif\0\0", 6};
constexpr int kJpegMaxMarkers = 4096;  // far more than any camera writes before the image data

enum class JpegExif { not_jpeg, none, found };

// The first APP1 segment of a JPEG that holds an EXIF block ("Exif\0\0", as exiv2 takes it), read
// by walking the segment headers up to the image data: the photo's pixels and its other metadata
// (XMP, ICC profiles, thumbnails) are never read.
JpegExif jpeg_exif(int fd, Exiv2::ExifData& data) {
  unsigned char head[4];
  if (::pread(fd, head, 2, 0) != 2 || head[0] != 0xFF || head[1] != kJpegSoi) return JpegExif::not_jpeg;
  off_t at = 2;
  for (int seen = 0; seen < kJpegMaxMarkers; ++seen) {
    if (::pread(fd, head, 4, at) != 4 || head[0] != 0xFF) return JpegExif::none;
    const unsigned char marker = head[1];
    if (marker == 0xFF) {  // fill byte before a marker
      ++at;
      continue;
    }
    if (marker == kJpegTem || (marker >= kJpegRst0 && marker <= kJpegRst7)) {
      at += 2;
      continue;
    }
    if (marker == kJpegSos || marker == kJpegEoi) return JpegExif::none;
    const std::size_t length = static_cast<std::size_t>(head[2]) << 8 | head[3];
    if (length < 2) return JpegExif::none;
    if (marker == kJpegApp1 && length >= 2 + kJpegExifId.size()) {
      std::vector<Exiv2::byte> segment(length - 2);
      if (::pread(fd, segment.data(), segment.size(), at + 4) != static_cast<ssize_t>(segment.size())) {
        return JpegExif::none;
      }
      if (std::memcmp(segment.data(), kJpegExifId.data(), kJpegExifId.size()) == 0) {
        Exiv2::ExifParser::decode(data, segment.data() + kJpegExifId.size(),
                                  static_cast<std::uint32_t>(segment.size() - kJpegExifId.size()));
        return JpegExif::found;
      }
    }
    at += static_cast<off_t>(2 + length);
  }
  return JpegExif::none;
}

// The file's EXIF block. exiv2 is handed our own descriptor (through /proc/self/fd), never the path
// text: its factory would fetch a "path" such as http://... from the network.
// `jpeg_walk`: a JPEG's block is found by `jpeg_exif` (enough for a position), not by exiv2's whole
// read of the file's metadata.
std::expected<Exiv2::ExifData, ExifFailure> load_exif(std::string_view path, bool jpeg_walk = false) {
  if (auto ready = init_exif(); !ready) return std::unexpected(ExifFailure{false, ready.error().message});
  const std::string file(path);
  // O_NONBLOCK: a FIFO at the path must not hang the open.
  sys::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(ExifFailure{true, std::strerror(errno)});
  try {
    if (jpeg_walk) {
      Exiv2::ExifData data;
      switch (jpeg_exif(fd.get(), data)) {
        case JpegExif::found:
          if (!data.empty()) return data;
          [[fallthrough]];
        case JpegExif::none:
          return std::unexpected(ExifFailure{false, "no EXIF data"});
        case JpegExif::not_jpeg:
          break;
      }
    }
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(fmt::format("/proc/self/fd/{}", fd.get())));
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(io);
    if (image.get() == nullptr) return std::unexpected(ExifFailure{false, "unknown image type"});
    image->readMetadata();
    Exiv2::ExifData data = image->exifData();
    if (data.empty() && is_bmff(fd.get())) data = heif_exif(fd.get());
    if (data.empty()) return std::unexpected(ExifFailure{false, "no EXIF data"});
    return data;
  } catch (const Exiv2::AnyError& e) {
    return std::unexpected(ExifFailure{false, e.what()});
  } catch (const std::exception& e) {
    return std::unexpected(ExifFailure{false, e.what()});
  }
}

// Degrees + minutes/60 + seconds/3600 of a RATIONAL tag with exactly three components.
std::optional<double> coordinate(const Exiv2::ExifData& data, const char* key) {
  const auto it = data.findKey(Exiv2::ExifKey(key));
  if (it == data.end() || it->typeId() != Exiv2::unsignedRational || it->count() != 3) {
    return std::nullopt;
  }
  const auto* value = dynamic_cast<const Exiv2::URationalValue*>(&it->value());
  if (value == nullptr || value->value_.size() != 3) return std::nullopt;
  double part[3];
  for (std::size_t i = 0; i < 3; ++i) {
    part[i] = static_cast<double>(value->value_[i].first) / static_cast<double>(value->value_[i].second);
  }
  const double degrees = (part[0] + part[1] / 60.0) + part[2] / 3600.0;
  if (!std::isfinite(degrees)) return std::nullopt;  // a zero denominator
  return degrees;
}

bool ref_negates(const Exiv2::ExifData& data, const char* key) {
  const auto it = data.findKey(Exiv2::ExifKey(key));
  if (it == data.end() || it->typeId() != Exiv2::asciiString) return false;
  const std::string text = it->toString();
  return !text.empty() && (text[0] == 'S' || text[0] == 'W');
}

}  // namespace

GpsPosition read_gps(std::string_view path) {
  const QuietExifMessages quiet;
  try {
    const auto data = load_exif(path, true);
    if (!data) return std::nullopt;
    auto latitude = coordinate(*data, "Exif.GPSInfo.GPSLatitude");
    if (!latitude) return std::nullopt;
    if (ref_negates(*data, "Exif.GPSInfo.GPSLatitudeRef")) latitude = -*latitude;
    auto longitude = coordinate(*data, "Exif.GPSInfo.GPSLongitude");
    if (!longitude) return std::nullopt;
    if (ref_negates(*data, "Exif.GPSInfo.GPSLongitudeRef")) longitude = -*longitude;
    return LatLon{*latitude, *longitude};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

error::Result<std::optional<std::uint16_t>> read_orientation(std::string_view path) {
  try {
    const auto data = load_exif(path);
    if (!data) {
      if (data.error().open_failed) {
        return error::fail(error::AppError::make(error::ErrorKind::Io, error::codes::io_unspecified,
                                                 fmt::format("AutoOrient open {}: {}", path, data.error().text)));
      }
      return error::fail(error::AppError::internal(fmt::format("AutoOrient read EXIF: {}", data.error().text)));
    }
    const auto it = data->findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (it == data->end() || it->typeId() != Exiv2::unsignedShort || it->count() < 1) {
      return std::optional<std::uint16_t>{};
    }
    return std::optional<std::uint16_t>{static_cast<std::uint16_t>(it->toLong(0))};
  } catch (const std::exception& e) {
    return error::fail(error::AppError::internal(fmt::format("AutoOrient read EXIF: {}", e.what())));
  }
}

}  // namespace qm::media
