#pragma once
// What the running Secret Service holds for this program's session item, as `secret-tool` sees it.
// For tests that run inside a private keyring (tests/support/with-keyring).

#include <cstddef>
#include <string>

namespace qm::test {

// What `secret-tool search --all target token_session.quillmere` prints (both streams).
std::string search_session_items();

// How many items a `secret-tool search --all` listing names.
std::size_t listed_item_count(const std::string& listing);

}  // namespace qm::test
