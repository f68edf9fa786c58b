// Build-time helper: decodes a square PNG into SIZE*SIZE*4 bytes of 8-bit RGBA, written as the body
// of a C++ array initialiser.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qm_png_rgba IN.png SIZE OUT.inc\n");
    return 2;
  }
  // Text that is not a number becomes 0, which no PNG's width can equal, so the size check below
  // refuses it.
  const auto size = static_cast<png_uint_32>(std::strtoul(argv[2], nullptr, 10));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, argv[1]) == 0) {
    std::fprintf(stderr, "qm_png_rgba: %s: %s\n", argv[1], image.message);
    return 1;
  }
  if (image.width != size || image.height != size) {
    std::fprintf(stderr, "qm_png_rgba: %s is %ux%u, expected %ux%u\n", argv[1], image.width, image.height, size, size);
    // Giving up between the begin and finish calls leaves libpng's read state allocated, so it is
    // freed here.
    png_image_free(&image);
    return 1;
  }
  // Must be set before PNG_IMAGE_SIZE, which computes the buffer size from the format: a 32x32
  // image needs 32 * 32 * 4 = 4096 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    std::fprintf(stderr, "qm_png_rgba: %s: %s\n", argv[1], image.message);
    return 1;
  }
  std::string text;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    text += std::to_string(pixels[i]);
    text += (i % 32 == 31) ? ",\n" : ",";
  }
  std::FILE* out = std::fopen(argv[3], "wb");
  // fclose is checked too, since buffered bytes may fail to reach the disk only at that point.
  if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0) {
    std::fprintf(stderr, "qm_png_rgba: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
