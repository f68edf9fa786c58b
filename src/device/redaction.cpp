/*
 * Prepares diagnostic text for logs: device identifiers and serial numbers become placeholders,
 * home directories become "~", and long text is cut. The steps run in that order on one copy, with
 * the cut last, because an identifier split by the limit would no longer match its pattern.
 */
#include <re2/re2.h>

#include <cstdlib>

#include "device/sidecar.h"
#include "platform/env.h"
#include "text/utf8.h"

namespace qm::device::sidecar {
namespace {

constexpr std::size_t kMaxBytes = 4096;
constexpr std::string_view kTruncated = " <…truncated>";

// RE2's \s is ASCII only; the patterns mean every Unicode White_Space character.
#define QM_WS "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

const RE2& udid_pattern() {
  // Compiled on first use and then shared by later calls.
  static const RE2 re("[0-9a-fA-F]{40}");
  return re;
}
const RE2& dashed_udid_pattern() {
  // This form has only 24 digits and a dash, so the 40-digit pattern cannot match it.
  static const RE2 re("[0-9a-fA-F]{8}-[0-9a-fA-F]{16}");
  return re;
}
const RE2& serial_pattern() {
  static const RE2 re("(?i)(serial(?:number|num|no)?" QM_WS "*[:=]" QM_WS "*)([A-Z0-9]{10,14})");
  return re;
}

#undef QM_WS

// Builds a new text rather than replacing in place: one pass, and no in-place replace that GCC 12
// at -O3 misreads as an overflow.
void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  // An empty needle is found at every position without moving on, so the loop would never end.
  if (needle.empty()) return;
  std::size_t pos = text.find(needle);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; pos != std::string::npos; pos = text.find(needle, from)) {
    out.append(text, from, pos - from);
    out.append(with);
    from = pos + needle.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string redact_diagnostics(std::string_view input) {
  std::string text(input);
  if (text.empty()) return text;
  RE2::GlobalReplace(&text, udid_pattern(), "<UDID_REDACTED>");
  RE2::GlobalReplace(&text, dashed_udid_pattern(), "<UDID_REDACTED>");
  RE2::GlobalReplace(&text, serial_pattern(), "\\1<SERIAL_REDACTED>");
  if (const auto home = platform::env().home_dir()) replace_all(text, home->string(), "~");
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && text::is_valid_utf8(profile)) {
    replace_all(text, profile, "~");
  }
  if (text.size() > kMaxBytes) {
    // Steps back over UTF-8 continuation bytes: a three-byte character starting at 4095 moves the
    // cut from 4096 to 4095. The marker is added afterwards, so the result can exceed kMaxBytes.
    std::size_t cut = kMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += kTruncated;
  }
  return text;
}

}  // namespace qm::device::sidecar
