/*
 * Runs the secret-tool command line through a pipe and counts the items named in the text it
 * prints.
 */
#include "support/keyring_items.h"

#include <stdio.h>

#include <array>
#include <cstdio>

namespace qm::test {

std::string search_session_items() {
  FILE* pipe = ::popen("secret-tool search --all target token_session.quillmere 2>&1", "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  std::array<char, 512> chunk{};
  while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
  ::pclose(pipe);
  return out;
}

std::size_t listed_item_count(const std::string& listing) {
  std::size_t n = 0;
  for (std::size_t at = listing.find("[/"); at != std::string::npos; at = listing.find("[/", at + 1)) {
    // An item header is `[/` at the start of a line; the same characters further along a line are
    // skipped.
    if (at == 0 || listing[at - 1] == '\n') ++n;
  }
  return n;
}

}  // namespace qm::test
