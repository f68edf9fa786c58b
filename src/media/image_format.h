#pragma once
// The six image formats the processor converts: the extension table (treatment, MIME type, encoder
// name) and the magic-byte sniff that picks a decoder; HEIF besides, which is only ever decoded (for
// the photo tiles), never converted. Pure functions, thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::media {

enum class ImageFormat { Jpeg, Png, Gif, Bmp, Tiff, WebP, Heif };

// "Jpeg", "Png", "Gif", "Bmp", "Tiff", "WebP", "Heif": the names encoder errors use.
std::string_view format_name(ImageFormat format);

// "image/jpeg", "image/png", ...
std::string_view mime_type(ImageFormat format);

// The extension of `name`'s last component (after its last dot; a name that is only a leading dot
// has none), ASCII lower-cased; empty when there is none or it is not valid UTF-8.
std::string lowercase_extension(std::string_view name);

// The converted format of a lower-cased extension: jpg/jpeg, png, gif, bmp, tif/tiff, webp.
std::optional<ImageFormat> convertible_format(std::string_view lower_ext);

// The format that the file's first bytes announce (at least 12 are looked at when present).
std::optional<ImageFormat> sniff_format(std::span<const std::uint8_t> head);

// Whether the first bytes are an ISO media "ftyp" box of a HEIF brand (heic, heix, hevc, hevx, heim,
// heis, mif1, msf1). Kept apart from sniff_format: the converters never see HEIF.
bool sniff_heif(std::span<const std::uint8_t> head);

}  // namespace qm::media
