#pragma once
// The EXIF reader of the image processor: the Orientation tag and the GPS position of a photo, read
// straight from the file's container (JPEG APP1, PNG eXIf, WebP EXIF chunk, TIFF, HEIC/HEIF) with
// exiv2. Files are opened through our own descriptor, so a path that looks like a URL is only ever a
// local file name. Nothing here changes a file.
//
// Thread-safety: no shared state; any number of calls may run at once for different files.

#include <cstdint>
#include <optional>
#include <string_view>

#include "error/app_error.h"

namespace qm::media {

struct LatLon {
  double latitude = 0;   // decimal degrees, south negative
  double longitude = 0;  // decimal degrees, west negative

  bool operator==(const LatLon&) const = default;
};

// Absent when the file has no usable position.
using GpsPosition = std::optional<LatLon>;

// GPSLatitude and GPSLongitude (each RATIONAL with exactly three finite components) with their refs:
// a ref whose first byte is 'S' or 'W' negates, for either axis. Never fails and never logs; every
// problem, a zero denominator included, gives an absent position.
GpsPosition read_gps(std::string_view path);

// The first value of IFD0's Orientation tag when it is a SHORT with at least one value; nothing when
// the tag is absent or of another type. Io `io.unspecified` "AutoOrient open {path}: {error}" when
// the file cannot be opened; Internal "AutoOrient read EXIF: {error}" when the container cannot be
// read or holds no EXIF block.
error::Result<std::optional<std::uint16_t>> read_orientation(std::string_view path);

}  // namespace qm::media
