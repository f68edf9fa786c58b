#pragma once
// The page's bridge object for the loopback bridge: `window.__QUILLMERE__` {invoke, listen,
// convertFileSrc} over fetch and EventSource, served as /__qm/bridge.js and put first in the <head>
// of every HTML answer.
//
// Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace qm::shell::serve {

inline constexpr std::string_view kBridgeShimPath = "/__qm/bridge.js";

std::string_view bridge_shim_script();

// `html` with the shim's <script> tag as the first element of its <head> (of the document when it has
// none).
std::string insert_bridge_shim(std::string_view html);

}  // namespace qm::shell::serve
