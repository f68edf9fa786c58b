/*
 * Builds the SQL condition that matches an attachment by MIME type or file name, joining the two
 * fixed lists around the caller's column names.
 */
#include "browse/media_allowlist.h"

#include <algorithm>

namespace qm::browse {

std::string media_allowlist_terms(std::string_view mime_column, std::string_view name_column, std::size_t mime_count,
                                  std::size_t pattern_count) {
  // Keeps the loops inside the arrays when a caller asks for more entries than they hold.
  mime_count = std::min(mime_count, kMediaMimeTypes.size());
  pattern_count = std::min(pattern_count, kMediaFilePatterns.size());
  std::string out = "LOWER(COALESCE(";
  out += mime_column;
  out += ", '')) IN (";
  for (std::size_t i = 0; i < mime_count; ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    out += kMediaMimeTypes[i];
    out += '\'';
  }
  out += ")";
  for (std::size_t i = 0; i < pattern_count; ++i) {
    // GLOB is case-sensitive, so the name is lowered to meet the lowercase patterns; COALESCE
    // turns a NULL name into '', which matches none of them.
    out += " OR LOWER(COALESCE(";
    out += name_column;
    out += ", '')) GLOB '";
    out += kMediaFilePatterns[i];
    out += '\'';
  }
  return out;
}

}  // namespace qm::browse
