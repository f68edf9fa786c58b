/*
 * Classifies code points as white space and cuts UTF-8 text at them. A single scan decodes the
 * text and reports each word as a pair of byte offsets; trimming keeps the outer bounds of those
 * words, splitting keeps every one. Results are views, so the caller's bytes must outlive them.
 */
#include "text/white_space.h"

#include "text/utf8.h"

namespace qm::text {

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Calls `on_word(begin, end)` for each maximal run of non-white-space bytes.
template <class OnWord>
void for_each_word(std::string_view text, OnWord on_word) {
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    // Saved before decoding moves `pos`, since a word ends where the white code point begins, not
    // after it.
    const std::size_t start = pos;
    const auto cp = decode_next(text, pos);
    // A failed decode counts as part of a word, so malformed bytes survive trimming.
    const bool white = cp && is_white_space(*cp);
    if (white && word_start != std::string_view::npos) {
      on_word(word_start, start);
      word_start = std::string_view::npos;
    } else if (!white && word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  // Text ending inside a word has no white space to close it: "a b" reports (0,1) in the loop and
  // (2,3) here.
  if (word_start != std::string_view::npos) on_word(word_start, text.size());
}

}  // namespace

std::string_view trim(std::string_view text) {
  // An ASCII byte is a unit of its own: text that begins and ends with a non-white one is its own trim.
  const auto non_white_ascii = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0d);
  };
  if (!text.empty() && non_white_ascii(text.front()) && non_white_ascii(text.back())) return text;
  std::size_t first = std::string_view::npos, last = 0;
  for_each_word(text, [&](std::size_t b, std::size_t e) {
    if (first == std::string_view::npos) first = b;
    last = e;
  });
  // All white or empty: an empty view at the end of `text`, still pointing into it.
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, last - first);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  for_each_word(text, [&](std::size_t b, std::size_t e) { words.push_back(text.substr(b, e - b)); });
  return words;
}

}  // namespace qm::text
