#include "log/redact.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

namespace qm::log {
namespace {

// Unicode White_Space, the quotes, < > [ ] { } , \ and ).
#define QM_URL_CHAR R"([^\t\n\x0B\f\r\x{85}\p{Z}"'<>\[\]{},\\)])"

const RE2& pattern() {
  static const RE2* re = [] {
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    auto* r = new RE2("s3://" QM_URL_CHAR "+"
                      "|https?://" QM_URL_CHAR "*?"
                      "(?:amazonaws\\.com|cloudfront\\.net"
                      "|x-amz-(?:signature|algorithm|credential|date|expires|signedheaders))" QM_URL_CHAR "*",
                      options);
    if (!r->ok()) {
      std::fputs("static S3 URL redaction regex must compile\n", stderr);
      std::abort();
    }
    return r;
  }();
  return *re;
}

#undef QM_URL_CHAR

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ci(std::string_view text, std::size_t end, std::string_view word) {
  if (end < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[end - word.size() + i]) != word[i]) return false;
  }
  return true;
}

// Where the first of the words that can make an http(s) URL a storage URL ends in `run`, or npos.
// A superset of what the pattern accepts ("x-amz-" with any key); the pattern decides.
std::size_t storage_word_end(std::string_view run) {
  for (std::size_t i = 0; i < run.size(); ++i) {
    const char c = lower(run[i]);
    if (c == 'a' && i + 13 <= run.size() && ends_with_ci(run, i + 13, "amazonaws.com")) return i + 13;
    if (c == 'c' && i + 14 <= run.size() && ends_with_ci(run, i + 14, "cloudfront.net")) return i + 14;
    if (c == 'x' && i + 6 <= run.size() && ends_with_ci(run, i + 6, "x-amz-")) return i + 6;
  }
  return std::string_view::npos;
}

// The longest signing key after "x-amz-" ("signedheaders").
constexpr std::size_t kLongestKey = 13;

// Byte classes for the run after "://": 0 an ASCII URL character, 1 an ASCII character that ends a
// URL, 2 a byte of a multi-byte character (Unicode white space beyond ASCII is left to the pattern).
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : std::string_view(" \t\n\v\f\r\"'<>[]{},\\)")) t[c] = 1;
  for (std::size_t c = 0x80; c < 256; ++c) t[c] = 2;
  return t;
}();

}  // namespace

// Every match holds "://" right after its scheme ("s3", "http" or "https"), and cannot run past an ASCII
// stop character. The bytes before a "://" allow at most one scheme, so at most one match can have
// its "://" there, and its start is known: the pattern is tried only there, anchored, and only when
// the scheme and the run's words make a match possible. That gives the matches of a search over the
// whole text, at a fraction of the cost.
bool redact_s3_urls_in_place(std::string& text, std::size_t from) {
  const std::string_view view(text);
  thread_local std::string out;  // swapped with `text`, so its buffer is reused by the next call
  bool any = false;
  std::size_t copied = 0;  // bytes of `text` already in `out`
  std::size_t pos = from;  // no match starts before this
  while (pos < view.size()) {
    const std::size_t q = view.find("://", pos);
    if (q == std::string_view::npos) break;
    std::size_t run_end = q + 3;
    bool ascii = true;
    for (; run_end < view.size(); ++run_end) {
      const unsigned char cls = kByteClass[static_cast<unsigned char>(view[run_end])];
      if (cls == 1) break;
      if (cls == 2) ascii = false;
    }
    std::size_t start = std::string_view::npos;
    if (q >= pos + 2 && ends_with_ci(view, q, "s3")) {
      start = q - 2;
    } else if (q >= pos + 5 && ends_with_ci(view, q, "https")) {
      start = q - 5;
    } else if (q >= pos + 4 && ends_with_ci(view, q, "http")) {
      start = q - 4;
    }
    if (start == std::string_view::npos) {
      pos = q + 1;
      continue;
    }
    // Where the pattern could first be satisfied: one URL character after "s3://", or the end of the
    // first storage word (plus the longest signing key).
    std::size_t first_end = q + 4;
    if (start != q - 2) {
      const std::size_t w = storage_word_end(view.substr(q + 3, run_end - q - 3));
      first_end = w == std::string_view::npos ? std::string_view::npos : q + 3 + w + kLongestKey;
    }
    if (first_end == std::string_view::npos) {
      pos = q + 1;
      continue;
    }
    // A match from `start` runs to the end of its run of URL characters. Over a run of ASCII bytes
    // that end is `run_end`, and any match from `start` (one inside the first stretch will do; the
    // pattern has no end anchor) settles it. Other runs may end earlier, at Unicode white space, and
    // the match then gives its own end.
    const re2::StringPiece whole(view.data(), view.size());
    std::size_t end = run_end;
    re2::StringPiece m;
    bool found;
    if (ascii) {
      found = pattern().Match(whole, start, std::min(first_end, run_end), RE2::ANCHOR_START, nullptr, 0) ||
              (first_end < run_end && pattern().Match(whole, start, run_end, RE2::ANCHOR_START, nullptr, 0));
    } else {
      found = pattern().Match(whole, start, run_end, RE2::ANCHOR_START, &m, 1);
    }
    if (!found) {
      pos = q + 1;
      continue;
    }
    if (!ascii) end = start + m.size();
    if (!any) {
      out.clear();
      any = true;
    }
    out.append(text, copied, start - copied);
    out += kRedactedS3Url;
    copied = pos = end;
  }
  if (!any) return false;
  out.append(text, copied, std::string::npos);
  text.swap(out);
  if (out.capacity() > 64 * 1024) std::string().swap(out);
  return true;
}

std::string redact_s3_urls(std::string_view text) {
  std::string s(text);
  redact_s3_urls_in_place(s);
  return s;
}

}  // namespace qm::log
