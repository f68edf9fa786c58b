#pragma once
// The page the window shows until the front end exists: the product name, its version and a note that
// the front end is not built yet. Compiled in; nothing is read from disk.
//
// Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace qm::shell::gtk {

// The HTML page, with `product` and `version` escaped for HTML.
std::string placeholder_page(std::string_view product, std::string_view version);

// The page's content security policy: no scripts of its own, no frames, nothing fetched.
std::string_view placeholder_page_policy();

}  // namespace qm::shell::gtk
