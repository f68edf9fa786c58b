#include "imessage/attributed_body.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <limits>

#include "text/utf8.h"
#include "text/white_space.h"

namespace qm::imessage::attributed_body {
namespace {

constexpr std::string_view kSignature = "streamtyped";
constexpr std::string_view kMutableStringClass = "NSMutableString";
constexpr std::string_view kStringClass = "NSString";
constexpr std::size_t kPlusWindow = 32;  // bytes after the class name in which the '+' may sit
constexpr std::size_t kMinRun = 3;
constexpr std::size_t kMaxRun = 250;
constexpr std::int64_t kLengthCap = 50;
constexpr char32_t kObjectReplacement = U'\uFFFC';

// Words of the archive's own structure; a run holding one is never message text.
constexpr std::array<std::string_view, 21> kVocabulary = {
    "NSDictionary", "NSString", "NSMutableString", "NSAttributedString",
    "NSMutableAttributedString", "NSObject", "NSArray", "NSMutableArray",
    "__kIM", "FileTransferGUID",
    "bplist", "archiver", "objects", "root",
    "$class", "$classes", "$classname",
    "NS.keys", "NS.objects", "NS.string", "NS.data",
};

// Lower-case words that mark an attachment placeholder rather than text.
constexpr std::array<std::string_view, 3> kAttachmentMarkers = {"filetransfer", "attributename",
                                                                 "imtranscodedimage"};

bool has_vocabulary(std::string_view s) {
  return std::ranges::any_of(kVocabulary, [&](std::string_view w) { return s.find(w) != s.npos; });
}

bool is_lowercase(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_LOWERCASE) != 0;
}

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0 || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

constexpr bool is_punctuation(char32_t cp) { return cp == '!' || cp == ',' || cp == '.' || cp == '?'; }

constexpr std::string_view kMarks = "[{_@#$";  // a leading one looks like markup, not prose

constexpr std::array<bool, 256> kLeadingMarks = [] {
  std::array<bool, 256> t{};
  for (char c : kMarks) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool starts_with_mark(std::string_view s) {
  return !s.empty() && kLeadingMarks[static_cast<unsigned char>(s.front())];
}

// The score of a run known to hold no archive vocabulary.
std::int64_t plain_score(std::size_t bytes, std::int64_t spaces, bool punctuation, bool lowercase,
                         bool leading_mark) {
  std::int64_t score = std::min<std::int64_t>(static_cast<std::int64_t>(bytes), kLengthCap);
  score += 5 * spaces;
  if (punctuation) score += 10;
  if (lowercase) score += 15;
  if (leading_mark) score -= 10;
  if (spaces == 0) score -= 20;
  return score;
}

// The scan looks at up to two runs per byte offset, each up to 250 bytes long. Re-reading every run
// would cost up to 500 steps per byte, so the facts a run's validity and score depend on are kept as
// running counts per byte position (over a sliding window), and a run's facts are differences.
//
// Counts are of UTF-8 units (code points or invalid units, maximal subparts) that start before the
// position. A byte that is not a continuation byte always starts a unit, so the units seen from any
// unit start are the ones a decoder started there would see.
class UnitIndex {
 public:
  struct Entry {
    bool unit_start = false;  // also true at the end of the blob
    std::uint64_t unprintable = 0;  // invalid units and characters below U+0020 but TAB, LF, CR
    std::uint64_t spaces = 0;
    std::uint64_t punctuation = 0;
    std::uint64_t lowercase = 0;
  };

  explicit UnitIndex(std::string_view blob)
      : blob_(blob), bytes_(reinterpret_cast<const unsigned char*>(blob.data())) {}
  UnitIndex(const UnitIndex&) = delete;
  UnitIndex& operator=(const UnitIndex&) = delete;

  // Makes the positions up to `last` (at most the blob's length) readable; earlier positions more
  // than a window back are forgotten.
  void fill(std::size_t last) {
    while (filled_ <= last) {
      Entry& e = ring_[filled_ & kMask];
      e = running_;
      e.unit_start = filled_ == next_unit_;
      if (e.unit_start && filled_ < blob_.size()) read_unit(bytes_[filled_]);
      ++filled_;
    }
  }

  const Entry& at(std::size_t position) const { return ring_[position & kMask]; }

 private:
  static constexpr std::size_t kWindow = 512;  // more than a run and its prefix span
  static constexpr std::size_t kMask = kWindow - 1;

  enum : std::uint8_t { kUnprintable = 1, kSpace = 2, kPunctuation = 4, kLowercase = 8 };

  static constexpr std::array<std::uint8_t, 128> kAscii = [] {
    std::array<std::uint8_t, 128> t{};
    for (char32_t cp = 0; cp < 128; ++cp) {
      if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') t[cp] |= kUnprintable;
      if (cp == ' ') t[cp] |= kSpace;
      if (is_punctuation(cp)) t[cp] |= kPunctuation;
      if (cp >= 'a' && cp <= 'z') t[cp] |= kLowercase;
    }
    return t;
  }();

  void read_unit(unsigned char byte) {
    std::uint8_t c = 0;
    if (byte < 0x80) {
      c = kAscii[byte];
      ++next_unit_;
    } else {
      // Beyond ASCII only the lower-case property can apply.
      const auto cp = text::decode_next(blob_, next_unit_);
      c = !cp ? std::uint8_t{kUnprintable} : is_lowercase(*cp) ? std::uint8_t{kLowercase} : std::uint8_t{0};
    }
    running_.unprintable += (c & kUnprintable) != 0;
    running_.spaces += (c & kSpace) != 0;
    running_.punctuation += (c & kPunctuation) != 0;
    running_.lowercase += (c & kLowercase) != 0;
  }

  std::string_view blob_;
  const unsigned char* bytes_;
  Entry ring_[kWindow]{};  // a plain array: this is the scan's innermost loop
  Entry running_;
  std::size_t filled_ = 0;
  std::size_t next_unit_ = 0;
};

constexpr std::size_t kLongestWord =
    std::ranges::max(kVocabulary, {}, [](std::string_view w) { return w.size(); }).size();

constexpr std::array<bool, 256> kWordFirstBytes = [] {
  std::array<bool, 256> t{};
  for (std::string_view w : kVocabulary) t[static_cast<unsigned char>(w.front())] = true;
  return t;
}();

// Answers "does this run hold an archive word?" for runs whose starts never decrease, looking at
// each byte position a bounded number of times.
class VocabularyFinder {
 public:
  explicit VocabularyFinder(std::string_view blob) : blob_(blob) {}
  VocabularyFinder(const VocabularyFinder&) = delete;
  VocabularyFinder& operator=(const VocabularyFinder&) = delete;

  bool contains(std::size_t start, std::size_t end) {
    if (first_ != kNone && first_ < start) {
      scanned_ = first_ + 1;
      first_ = kNone;
    }
    if (first_ == kNone) {
      scanned_ = std::max(scanned_, start);
      while (scanned_ < end && word_end(scanned_) == kNone) ++scanned_;
      if (scanned_ >= end) return false;
      first_ = scanned_;
      // No word starts in [start, first_); one starting past first_ + kLongestWord ends after the
      // word at first_ does, so the earliest end lies within reach.
      earliest_end_ = kNone;
      for (std::size_t q = first_; q < std::min(blob_.size(), first_ + kLongestWord); ++q) {
        earliest_end_ = std::min(earliest_end_, word_end(q));
      }
    }
    return earliest_end_ <= end;
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // The end of the shortest archive word starting at `p`, or kNone.
  std::size_t word_end(std::size_t p) const {
    const char c = blob_[p];
    if (!kWordFirstBytes[static_cast<unsigned char>(c)]) return kNone;
    std::size_t best = kNone;
    const std::string_view rest = blob_.substr(p);
    for (std::string_view w : kVocabulary) {
      if (w.front() == c && rest.starts_with(w)) best = std::min(best, p + w.size());
    }
    return best;
  }

  std::string_view blob_;
  std::size_t scanned_ = 0;      // no word starts in [start of the current query, scanned_)
  std::size_t first_ = kNone;    // where the first word at or after the query's start begins
  std::size_t earliest_end_ = kNone;
};

std::string without_object_replacement(std::string_view s) {
  // U+FFFC is EF BF BC; where those bytes do not occur there is nothing to take out.
  if (s.find("\xEF\xBF\xBC") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const auto cp = text::decode_next(s, pos);
    if (cp && *cp == kObjectReplacement) continue;
    out.append(s.substr(start, pos - start));
  }
  return out;
}

std::uint32_t little_endian(std::string_view blob, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[at + i])) << (8 * i);
  }
  return v;
}

std::optional<std::string> direct_read(std::string_view blob) {
  if (blob.size() < kSignature.size() || blob.find(kSignature) == blob.npos) return std::nullopt;
  const std::size_t m = blob.find(kMutableStringClass);
  const std::size_t s = blob.find(kStringClass);
  if (m == blob.npos && s == blob.npos) return std::nullopt;
  const std::size_t p = std::min(m == blob.npos ? blob.npos : m + kMutableStringClass.size(),
                                 s == blob.npos ? blob.npos : s + kStringClass.size());

  const std::size_t window_end = std::min(blob.size(), p + kPlusWindow);
  const std::size_t k = blob.substr(0, window_end).find('+', p);
  if (k == blob.npos || k + 1 >= blob.size()) return std::nullopt;

  // The typedstream integer encoding of the string's length.
  const auto tag = static_cast<unsigned char>(blob[k + 1]);
  std::size_t length = 0;
  std::size_t start = 0;
  if (tag < 0x80) {
    length = tag;
    start = k + 2;
  } else if (tag == 0x81 || tag == 0x82) {
    const std::size_t width = tag == 0x81 ? 2 : 4;
    if (k + 1 + width >= blob.size()) return std::nullopt;
    length = little_endian(blob, k + 2, width);
    start = k + 2 + width;
  } else {
    return std::nullopt;
  }
  if (length > blob.size() - start) return std::nullopt;
  const std::string_view raw = blob.substr(start, length);
  if (!text::is_valid_utf8(raw)) return std::nullopt;

  // Trimmed in place: the text may be as long as the blob, so it is copied once only.
  std::string cleaned = without_object_replacement(raw);
  const std::string_view trimmed = text::trim(cleaned);
  if (trimmed.empty()) return std::nullopt;
  const auto first = static_cast<std::size_t>(trimmed.data() - cleaned.data());
  cleaned.resize(first + trimmed.size());
  cleaned.erase(0, first);
  return cleaned;
}

// The best-scoring run; ties go to the later one. Only the best so far is kept, so memory stays
// constant however long the blob is.
std::optional<std::string_view> best_run(std::string_view blob) {
  const std::size_t n_bytes = blob.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  UnitIndex units(blob);
  VocabularyFinder vocabulary(blob);
  std::optional<std::string_view> best;
  std::int64_t best_score = 0;
  for (std::size_t j = 0; j + 2 < n_bytes; ++j) {
    const std::size_t horizon = j + 2 + kMaxRun;
    units.fill(horizon < n_bytes ? horizon : n_bytes);
    for (std::size_t width = 1; width <= 2; ++width) {
      if (j + width >= n_bytes) continue;
      const std::size_t length =
          width == 1 ? bytes[j] : (static_cast<std::size_t>(bytes[j]) << 8) | bytes[j + 1];
      if (length < kMinRun || length > kMaxRun) continue;
      const std::size_t start = j + width;
      if (length > n_bytes - start) continue;
      const std::size_t end = start + length;
      const UnitIndex::Entry& a = units.at(start);
      const UnitIndex::Entry& b = units.at(end);
      // Valid printable UTF-8: starts and ends on unit boundaries, no bad unit in between.
      if (!a.unit_start || !b.unit_start || a.unprintable != b.unprintable) continue;
      const std::int64_t score =
          plain_score(length, static_cast<std::int64_t>(b.spaces - a.spaces),
                      b.punctuation != a.punctuation, b.lowercase != a.lowercase,
                      kLeadingMarks[bytes[start]]);
      // Vocabulary only matters for a run that would win.
      if (score <= 0 || score < best_score || vocabulary.contains(start, end)) continue;
      best = blob.substr(start, length);
      best_score = score;
    }
  }
  return best;
}

bool contains_marker(std::string_view s) {
  // ASCII folding suffices: no non-ASCII character lower-cases into these ASCII-only words.
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::ranges::any_of(kAttachmentMarkers,
                             [&](std::string_view w) { return lower.find(w) != lower.npos; });
}

bool passes_checks(std::string_view s) {
  std::size_t chars = 0;
  std::size_t alphanumeric = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto cp = text::decode_next(s, pos);
    if (!cp) return false;  // cannot happen for a run that passed the scan
    if (*cp < 0x20 && *cp != '\t' && *cp != '\n') return false;
    if (*cp >= 0x7F && *cp <= 0x9F) return false;
    ++chars;
    if (is_alphanumeric(*cp)) ++alphanumeric;
  }
  if (alphanumeric * 10 < chars * 3) return false;
  if (s.find(' ') == s.npos) return false;
  return !contains_marker(s);
}

std::optional<std::string> scan(std::string_view blob) {
  const auto run = best_run(blob);
  if (!run) return std::nullopt;
  const std::string cleaned = without_object_replacement(*run);
  std::string normalised;
  for (std::string_view word : text::split_white_space(cleaned)) {
    if (!normalised.empty()) normalised.push_back(' ');
    normalised.append(word);
  }
  if (normalised.empty() || !passes_checks(normalised)) return std::nullopt;
  return normalised;
}

}  // namespace

std::int32_t score_candidate(std::string_view candidate) {
  if (has_vocabulary(candidate)) return -1;
  std::int64_t spaces = 0;
  bool punctuation = false;
  bool lowercase = false;
  std::size_t pos = 0;
  while (pos < candidate.size()) {
    const auto cp = text::decode_next(candidate, pos);
    if (!cp) continue;
    if (*cp == ' ') ++spaces;
    punctuation = punctuation || is_punctuation(*cp);
    lowercase = lowercase || is_lowercase(*cp);
  }
  const std::int64_t score =
      plain_score(candidate.size(), spaces, punctuation, lowercase, starts_with_mark(candidate));
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      score, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::string> decode(std::string_view blob) {
  if (auto text = direct_read(blob)) return text;
  return scan(blob);
}

std::optional<std::string> decode(std::span<const std::uint8_t> blob) {
  return decode(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

}  // namespace qm::imessage::attributed_body
