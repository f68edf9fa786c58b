/*
 * Makes image bytes and files for tests. Synthetic pixels go through encode(), which compresses
 * them with libvips and strips the metadata libvips adds to JPEG and WebP; with_exif() and pad()
 * then edit the container bytes directly. Those two trust the layout of their input and do not
 * parse it fully, so they suit the output of encode(). exif_block() supplies the EXIF bytes for
 * with_exif() and write_heic(). TIFF and HEIC are written as files instead, through Exiv2 and
 * libheif.
 */
#include "support/image_fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>

#include "media/media_init.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qm::test::media {

namespace {

// The CRC-32 that PNG uses: the table holds the remainder for each byte value, and the register is
// inverted at the start and the end. Over the four bytes "IEND" it gives 0xAE426082.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, as PNG needs: 258 becomes 00 00 01 02. The little-endian form below
// gives 02 01 00 00 for RIFF.
void put_be32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Keeps the low 24 bits only, so values must not exceed 16777215.
void put_le24(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 3; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The length counts the data alone, while the CRC covers type and data. An IHDR with 13 data bytes
// has length 13 and a CRC over 17 bytes.
std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out += body;
  put_be32(out, crc32(body));
  return out;
}

std::string riff_chunk(std::string_view fourcc, std::string_view data) {
  std::string out(fourcc);
  put_le32(out, static_cast<std::uint32_t>(data.size()));
  out.append(data);
  // Chunks start at even offsets. The padding byte is not counted in the size: 5 data bytes give
  // size 5 and 14 bytes in all.
  if (data.size() % 2 == 1) out.push_back('\0');
  return out;
}

struct BlobDeleter {
  void operator()(VipsBlob* b) const { vips_area_unref(VIPS_AREA(b)); }
};

// Takes over the caller's reference, which must not be null, and releases it once the bytes are
// copied.
std::string take(VipsBlob* raw) {
  std::unique_ptr<VipsBlob, BlobDeleter> blob(raw);
  return std::string(static_cast<const char*>(VIPS_AREA(raw)->data), VIPS_AREA(raw)->length);
}

template <class Save>
std::string via_memory_target(Save save) {
  vips::VTarget target = vips::VTarget::new_to_memory();
  save(target);
  VipsBlob* blob = nullptr;
  // g_object_get hands out a reference of its own, which take() releases below.
  g_object_get(target.get_target(), "blob", &blob, nullptr);
  if (blob == nullptr) throw std::runtime_error("memory target holds no blob");
  return take(blob);
}

// Signature, then IHDR's length and type, its data and its CRC: 33 bytes. A chunk inserted at this
// offset directly follows IHDR and so comes before the pixel data.
constexpr std::size_t kPngIhdrEnd = 8 + 8 + 13 + 4;

}  // namespace

// Encodes the tags into a bare TIFF-style block without the "Exif" prefix that JPEG needs;
// with_exif() adds that. An unknown type name or a value that does not parse throws
// std::invalid_argument.
std::string exif_block(const std::vector<ExifTag>& tags, ByteOrder order) {
  Exiv2::ExifData data;
  for (const auto& tag : tags) {
    const Exiv2::TypeId type = Exiv2::TypeInfo::typeId(tag.type);
    if (type == Exiv2::invalidTypeId) throw std::invalid_argument("unknown exiv2 type " + tag.type);
    Exiv2::Value::AutoPtr value = Exiv2::Value::create(type);
    if (value->read(tag.value) != 0) throw std::invalid_argument("bad value " + tag.value);
    // Exiv2 stores its own copy, so the value may be freed at the end of each round.
    data.add(Exiv2::ExifKey(tag.key), value.get());
  }
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, order == ByteOrder::big ? Exiv2::bigEndian : Exiv2::littleEndian, data);
  return std::string(blob.begin(), blob.end());
}

namespace {

// An image that owns a copy of `px` (freed when libvips closes the image).
vips::VImage owned_image(const std::vector<std::uint8_t>& px, int width, int height, int bands,
                         VipsInterpretation interpretation) {
  // libvips does not copy memory passed to it, and the caller's vector is gone before the image is
  // used, so the pixels move to a block tied to the image's life.
  void* data = g_malloc(px.size());
  std::memcpy(data, px.data(), px.size());
  VipsImage* image = vips_image_new_from_memory(data, px.size(), width, height, bands, VIPS_FORMAT_UCHAR);
  if (image == nullptr) {
    // No close handler is connected yet, so the block has to be freed by hand.
    g_free(data);
    throw std::runtime_error("vips_image_new_from_memory failed");
  }
  g_signal_connect(image, "postclose", G_CALLBACK(+[](VipsImage*, gpointer p) { g_free(p); }), data);
  // VImage takes over the reference to the image, and the copy keeps the source alive, so the
  // block is not freed while the result is in use.
  return vips::VImage(image).copy(vips::VImage::option()->set("interpretation", interpretation));
}

}  // namespace

// Every pixel follows from its position, so tests can work out expected values: x=1, y=2 gives
// (13, 5, 22).
vips::VImage pattern(int width, int height) {
  (void)qm::media::init_media();
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  std::size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      px[i++] = static_cast<std::uint8_t>((x * 7 + y * 3) % 256);
      px[i++] = static_cast<std::uint8_t>((x * 5) % 256);
      px[i++] = static_cast<std::uint8_t>((y * 11) % 256);
    }
  }
  return owned_image(px, width, height, 3, VIPS_INTERPRETATION_sRGB);
}

// The same seed gives the same picture. Unsigned overflow is part of the generator, and the top
// byte is used because the low bits repeat after short periods. With seed 0 the first state is
// 1013904223 and the first pixel 60.
vips::VImage noise_grey(int width, int height, std::uint32_t seed) {
  (void)qm::media::init_media();
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  std::uint32_t state = seed;
  for (auto& p : px) {
    state = state * 1664525u + 1013904223u;
    p = static_cast<std::uint8_t>(state >> 24);
  }
  return owned_image(px, width, height, 1, VIPS_INTERPRETATION_B_W);
}

namespace {

// libvips writes an EXIF block of its own into JPEG and WebP; fixtures carry only the EXIF a test
// puts there. APP1 (EXIF, XMP) segments and EXIF/XMP chunks are dropped, the ICC profile stays.
std::string jpeg_without_app1(const std::string& in) {
  std::string out = in.substr(0, 2);
  std::size_t pos = 2;
  while (pos + 4 <= in.size() && static_cast<unsigned char>(in[pos]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(in[pos + 1]);
    // After the start-of-scan marker comes compressed data that has no segment lengths, so the
    // walk stops and the rest is copied as it is.
    if (marker == 0xDA) break;
    const std::size_t len = static_cast<std::size_t>(static_cast<unsigned char>(in[pos + 2])) << 8 |
                            static_cast<unsigned char>(in[pos + 3]);
    if (marker != 0xE1) out.append(in, pos, 2 + len);
    // The length includes its own two bytes but not the marker: a length of 16 moves on by 18.
    pos += 2 + len;
  }
  out.append(in, pos, std::string::npos);
  return out;
}

std::string webp_without_exif(const std::string& in) {
  std::string chunks;
  // Skips "RIFF", the file size and "WEBP".
  std::size_t pos = 12;
  while (pos + 8 <= in.size()) {
    const std::string fourcc = in.substr(pos, 4);
    std::size_t size = 0;
    for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(in[pos + 4 + static_cast<std::size_t>(i)]);
    // An odd chunk is followed by a padding byte its size leaves out, so size 5 takes 14 bytes.
    const std::size_t whole = 8 + size + (size & 1);
    if (fourcc != "EXIF" && fourcc != "XMP ") {
      std::string chunk = in.substr(pos, whole);
      // Clears the EXIF and XMP flags in the first payload byte, so the header does not announce
      // chunks that were dropped. The ICC flag stays.
      if (fourcc == "VP8X") chunk[8] = static_cast<char>(chunk[8] & ~0x0C);
      chunks += chunk;
    }
    pos += whole;
  }
  std::string out = "RIFF";
  // The RIFF size counts "WEBP" and the chunks, but not "RIFF" or the size field itself.
  put_le32(out, static_cast<std::uint32_t>(chunks.size() + 4));
  return out + "WEBP" + chunks;
}

}  // namespace

// Smooth gradients with one grain image added to all three bands, so the noise is grey. A larger
// sigma makes the result harder to compress. No seed is passed for the grain, so tests should not
// rely on exact pixels. The cast clips values outside 0 to 255.
vips::VImage phone_photo(int w, int h, double sigma) {
  const vips::VImage xy = vips::VImage::xyz(w, h);
  const vips::VImage x = xy[0] / static_cast<double>(w);
  const vips::VImage y = xy[1] / static_cast<double>(h);
  const vips::VImage grain = vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", sigma));
  const vips::VImage r = x * 160 + (y * 6.3).sin() * 20 + grain;
  const vips::VImage g = y * 140 + (x * 9.1).cos() * 25 + grain;
  const vips::VImage b = (x + y) * 90 + 30 + grain;
  return r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Quality applies to JPEG alone; WebP is written lossless. HEIF throws std::invalid_argument,
// because it is built as a file by write_heic().
std::string encode(const vips::VImage& image, ImageFormat format, int quality) {
  (void)qm::media::init_media();
  switch (format) {
    case ImageFormat::Jpeg:
      return jpeg_without_app1(take(image.jpegsave_buffer(vips::VImage::option()->set("Q", quality))));
    case ImageFormat::WebP:
      return webp_without_exif(take(image.webpsave_buffer(vips::VImage::option()->set("lossless", true))));
    case ImageFormat::Bmp: return take(image.magicksave_buffer(vips::VImage::option()->set("format", "bmp")));
    case ImageFormat::Png: return via_memory_target([&](vips::VTarget& t) { image.pngsave_target(t); });
    case ImageFormat::Gif: return via_memory_target([&](vips::VTarget& t) { image.gifsave_target(t); });
    case ImageFormat::Tiff: return via_memory_target([&](vips::VTarget& t) { image.tiffsave_target(t); });
    case ImageFormat::Heif: break;  // write_heic builds HEIF files
  }
  throw std::invalid_argument("format");
}

// Grows the bytes to at least min_size with filler that decoders skip. The loop is needed because
// one JPEG segment or PNG chunk holds a limited amount; input that is already large enough comes
// back unchanged.
std::string pad(std::string bytes, ImageFormat format, std::size_t min_size) {
  while (bytes.size() < min_size) {
    const std::size_t missing = min_size - bytes.size();
    if (format == ImageFormat::Jpeg && missing >= 4) {
      // The 16-bit segment length includes its own two bytes, so a comment carries at most 65533.
      // If 100000 bytes are missing, the first round adds 65537 and the second the remaining
      // 34463. A gap under 4 bytes is too small for a segment and gets trailing zeros.
      const std::size_t body = std::min<std::size_t>(missing - 4, 65533);
      std::string seg = "\xFF\xFE";
      seg.push_back(static_cast<char>(((body + 2) >> 8) & 0xFF));
      seg.push_back(static_cast<char>((body + 2) & 0xFF));
      seg.append(body, 'q');
      bytes.insert(2, seg);
    } else if (format == ImageFormat::Png && missing >= 12) {
      // A chunk costs 12 bytes besides its data. The lower-case first letter of the type marks it
      // as ancillary, so decoders may ignore it.
      bytes.insert(kPngIhdrEnd, png_chunk("prVt", std::string(std::min<std::size_t>(missing - 12, 1u << 24), 'q')));
    } else if (format == ImageFormat::Gif) {
      std::string ext = "\x21\xFE";
      // Three bytes go to the introducer, label and terminator, and each sub-block adds 256. Whole
      // sub-blocks are used, so the result can overshoot: 300 missing bytes take two blocks, 515
      // bytes in all.
      for (std::size_t covered = 3; covered < missing; covered += 256) {
        ext.push_back(static_cast<char>(255));
        ext.append(255, 'q');
      }
      ext.push_back('\0');
      bytes.insert(bytes.size() - 1, ext);  // before the trailer
    } else {
      bytes.append(missing, '\0');  // decoders stop at the end of the image
    }
  }
  return bytes;
}

// Adds the block where each container expects it. For WebP do this before pad(), whose zeros at
// the end would otherwise come between the image chunks and the EXIF chunk. Width and height are
// used for WebP alone.
std::string with_exif(const std::string& bytes, ImageFormat format, const std::string& exif, int width, int height) {
  switch (format) {
    case ImageFormat::Jpeg: {
      // The explicit length keeps the two zero bytes, where a plain literal would end at the
      // first. With this prefix and the length field, at most 65527 EXIF bytes fit the 16-bit
      // segment length.
      std::string payload = std::string("Exif\0\0", 6) + exif;
      std::string seg = "\xFF\xE1";
      seg.push_back(static_cast<char>(((payload.size() + 2) >> 8) & 0xFF));
      seg.push_back(static_cast<char>((payload.size() + 2) & 0xFF));
      seg += payload;
      std::string out = bytes;
      out.insert(2, seg);
      return out;
    }
    case ImageFormat::Png: {
      std::string out = bytes;
      out.insert(kPngIhdrEnd, png_chunk("eXIf", exif));
      return out;
    }
    case ImageFormat::WebP: {
      std::string chunks = bytes.substr(12);
      std::string vp8x_payload;
      if (chunks.compare(0, 4, "VP8X") == 0) {
        chunks[8] = static_cast<char>(chunks[8] | 0x08);
      } else {
        // A simple WebP file has no place to announce metadata, so an extended header goes in
        // front: the EXIF flag, three reserved bytes, then each dimension less one. A width of 640
        // is stored as 639, bytes 7F 02 00. Both dimensions must be at least 1 and match the
        // image.
        vp8x_payload.push_back(0x08);
        vp8x_payload.append(3, '\0');
        put_le24(vp8x_payload, static_cast<std::uint32_t>(width - 1));
        put_le24(vp8x_payload, static_cast<std::uint32_t>(height - 1));
        chunks = riff_chunk("VP8X", vp8x_payload) + chunks;
      }
      chunks += riff_chunk("EXIF", exif);
      std::string out = "RIFF";
      put_le32(out, static_cast<std::uint32_t>(chunks.size() + 4));
      out += "WEBP";
      out += chunks;
      return out;
    }
    default:
      throw std::invalid_argument("no EXIF container for this format");
  }
}

void write_tiff_with_exif(const std::filesystem::path& path, const vips::VImage& image,
                          const std::vector<ExifTag>& tags, ByteOrder order) {
  write_file(path, encode(image, ImageFormat::Tiff));
  Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(path.string()));
  Exiv2::Image::AutoPtr tiff = Exiv2::ImageFactory::open(io);
  tiff->readMetadata();
  // Starting from the tags already in the file keeps those the encoder wrote, since a TIFF holds
  // them together with the added ones.
  Exiv2::ExifData data = tiff->exifData();
  for (const auto& tag : tags) {
    Exiv2::Value::AutoPtr value = Exiv2::Value::create(Exiv2::TypeInfo::typeId(tag.type));
    value->read(tag.value);
    const auto it = data.findKey(Exiv2::ExifKey(tag.key));
    // add() does not replace an existing key, so without this the tag would be there twice.
    if (it != data.end()) data.erase(it);
    data.add(Exiv2::ExifKey(tag.key), value.get());
  }
  tiff->setExifData(data);
  tiff->setByteOrder(order == ByteOrder::big ? Exiv2::bigEndian : Exiv2::littleEndian);
  tiff->writeMetadata();
}

// Tests should ask this first: without an HEVC encoder write_heic() throws.
bool heic_encoder_available() { return heif_have_encoder_for_format(heif_compression_HEVC) != 0; }

// Expects three 8-bit bands, because the rows are copied as interleaved RGB at three bytes a
// pixel. An empty EXIF string means that no metadata is attached.
void write_heic(const std::filesystem::path& path, const vips::VImage& image, const std::string& exif) {
#if defined(__SANITIZE_ADDRESS__)
  // x265 keeps a few process-wide allocations for good; they are not ours to report.
  const __lsan::ScopedDisabler x265_globals;
#endif
  const int w = image.width();
  const int h = image.height();
  std::size_t size = 0;
  std::unique_ptr<void, decltype(&g_free)> pixels(image.write_to_memory(&size), &g_free);

  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* img = nullptr;
  heif_image_handle* handle = nullptr;
  // On an error it releases whatever has been made so far and then throws. The handles start as
  // null so that an early failure skips those not yet created.
  auto check = [&](heif_error err) {
    if (err.code != heif_error_Ok) {
      if (handle) heif_image_handle_release(handle);
      if (img) heif_image_release(img);
      if (encoder) heif_encoder_release(encoder);
      heif_context_free(ctx);
      throw std::runtime_error(std::string("libheif: ") + err.message);
    }
  };
  check(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder));
  check(heif_encoder_set_lossy_quality(encoder, 60));
  // Fixtures are tiny; x265's start-up (thread pools, look-ahead) would dominate the test time.
  check(heif_encoder_set_parameter(encoder, "preset", "ultrafast"));
  for (const char* name : {"x265:pools", "x265:frame-threads", "x265:rc-lookahead", "x265:bframes"}) {
    check(heif_encoder_set_parameter(encoder, name, std::string_view(name) == "x265:pools" ? "none"
                                                    : std::string_view(name) == "x265:frame-threads" ? "1"
                                                                                                     : "0"));
  }
  check(heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img));
  check(heif_image_add_plane(img, heif_channel_interleaved, w, h, 8));
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  const auto* src = static_cast<const std::uint8_t*>(pixels.get());
  for (int y = 0; y < h; ++y) {
    // Rows are copied one at a time because libheif may pad them: 10 pixels need 30 bytes, while
    // the stride can be larger.
    std::memcpy(plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                src + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 3, static_cast<std::size_t>(w) * 3);
  }
  check(heif_context_encode_image(ctx, img, encoder, nullptr, &handle));
  // Metadata attaches to the encoded image's handle, so it comes after encoding and before the
  // file is written.
  if (!exif.empty()) check(heif_context_add_exif_metadata(ctx, handle, exif.data(), static_cast<int>(exif.size())));
  check(heif_context_write_to_file(ctx, path.c_str()));
  heif_image_handle_release(handle);
  heif_image_release(img);
  heif_encoder_release(encoder);
  heif_context_free(ctx);
}

std::string animated_gif(int width, int height, int frames, std::size_t min_size) {
  // The frames are stacked in one tall strip, and "page-height" tells the GIF writer where to cut
  // it: 3 frames of height 20 make a strip of 60. The metadata is set on a copy, not on the image
  // pattern() returned.
  vips::VImage strip = pattern(width, height * frames).copy();
  strip.set("page-height", height);
  return pad(encode(strip, ImageFormat::Gif), ImageFormat::Gif, min_size);
}

// The claimed size appears only in the header, and the IDAT stays at 8 bytes, so the file is 65
// bytes before padding whatever the dimensions. This suits checks that must decide from the
// header.
std::string png_claiming(std::uint32_t width, std::uint32_t height, std::size_t min_size) {
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // Bit depth 8, colour type RGB, then compression, filter and interlace methods of zero.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1A\n";
  out += png_chunk("IHDR", ihdr);
  out += png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  out += png_chunk("IEND", "");
  return pad(out, ImageFormat::Png, min_size);
}

void write_sparse(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  // JPEG magic first, so only the size can decide.
  const char head[] = "\xFF\xD8\xFF";
  // ftruncate extends the file without writing data, so a huge size needs little disk space. A
  // size below 3 would cut the magic short. The result is kept so that the descriptor is closed
  // before the throw.
  const bool ok = ::write(fd, head, 3) == 3 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot size " + path.string());
}

// Gives one value per band, so three for an image from pattern() and one from noise_grey().
std::vector<double> pixel(const vips::VImage& image, int x, int y) { return image.getpoint(x, y); }

}  // namespace qm::test::media
