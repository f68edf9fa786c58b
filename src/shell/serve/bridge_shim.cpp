/*
 * Holds the script that gives a page its bridge object, and places the tag that loads it into HTML
 * text. In the page, the token found at load goes into the header of each invoke and into the
 * query of the event stream and asset addresses. invoke returns the reply's "ok" value or throws
 * its "err", and event frames reach the callbacks registered under their name. On the server side,
 * insert_bridge_shim looks for the best place in the markup with shim_after_open_tag, a plain text
 * search rather than an HTML parser.
 */
#include "shell/serve/bridge_shim.h"

#include <cstddef>

namespace qm::shell::serve {

namespace {

// The token comes once in the launch address's fragment; session storage keeps it for reloads, and the
// fragment is taken off the address so it is not left in view or in the history.
constexpr std::string_view kShimScript = R"js((() => {
  'use strict';
  if (window.__QUILLMERE__) return;
  const KEY = 'qm-token';
  let token = null;
  const found = /(?:^#|&)qm-token=([0-9a-fA-F]+)/.exec(location.hash);
  if (found) {
    token = found[1];
    try { sessionStorage.setItem(KEY, token); } catch (e) { /* private mode: this load still works */ }
    history.replaceState(history.state, '', location.pathname + location.search);
  } else {
    try { token = sessionStorage.getItem(KEY); } catch (e) { token = null; }
  }
  const listeners = new Map();
  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const callback of [...set]) {
      try { callback(payload); } catch (e) { console.error('event listener failed:', name, e); }
    }
  };
  if (token) {
    const events = new EventSource('/__qm/events?token=' + encodeURIComponent(token));
    events.onmessage = (message) => {
      let frame;
      try { frame = JSON.parse(message.data); } catch (e) { return; }
      deliver(frame.event, frame.payload);
    };
  }
  Object.defineProperty(window, '__QUILLMERE__', {
    value: Object.freeze({
      async invoke(cmd, args) {
        let body;
        try {
          body = JSON.stringify({ cmd, args: args === undefined ? {} : args });
        } catch (e) {
          throw String(e);
        }
        let answer;
        try {
          answer = await fetch('/__qm/invoke', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + (token || '') },
            body,
          });
        } catch (e) {
          throw String(e);
        }
        if (answer.status === 403) throw 'Quillmere refused the call: open the address Quillmere printed at start';
        let reply;
        try { reply = await answer.json(); } catch (e) { throw 'Quillmere sent an unreadable answer'; }
        if (reply !== null && typeof reply === 'object' && 'ok' in reply) return reply.ok;
        throw reply === null || typeof reply !== 'object' ? reply : reply.err;
      },
      listen(name, callback) {
        let set = listeners.get(name);
        if (!set) listeners.set(name, (set = new Set()));
        set.add(callback);
        return () => { set.delete(callback); };
      },
      convertFileSrc(path) {
        return '/__qm/asset?path=' + encodeURIComponent(String(path)) + '&token=' + encodeURIComponent(token || '');
      },
    }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)js";

// The address must stay equal to kBridgeShimPath, the route the server registers and answers
// without a token. With neither async nor defer, the script runs before the parser goes on, so
// scripts further down find the bridge object in place.
constexpr std::string_view kShimTag = R"(<script src="/__qm/bridge.js"></script>)";

char shim_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the opening tag `name` ("head", "html") ends, just past its ">"; npos when there is none.
std::size_t shim_after_open_tag(std::string_view html, std::string_view name) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    // Any later "<" has even less text after it, so the search can end here.
    if (at + 1 + name.size() > html.size()) return std::string_view::npos;
    bool same = true;
    // Only the page's side is lowered, so `name` has to be given in lower case.
    for (std::size_t i = 0; i < name.size() && same; ++i) same = shim_lower(html[at + 1 + i]) == name[i];
    if (!same) continue;
    const std::size_t after = at + 1 + name.size();
    if (after < html.size() && html[after] != '>' && html[after] != ' ' && html[after] != '\t' &&
        html[after] != '\n' && html[after] != '\r' && html[after] != '/') {
      continue;  // <header>, <htmlx>
    }
    // Skips attributes up to the next ">". When a bare html tag is followed directly by a bare
    // head tag, the search for "head" has `at` 6 and `after` 11, and returns 12.
    const std::size_t close = html.find('>', after);
    return close == std::string_view::npos ? std::string_view::npos : close + 1;
  }
  return std::string_view::npos;
}

}  // namespace

// The view points at a constant that lives as long as the program, so the server can send it
// without a copy.
std::string_view bridge_shim_script() { return kShimScript; }

std::string insert_bridge_shim(std::string_view html) {
  std::size_t at = shim_after_open_tag(html, "head");
  std::string tag(kShimTag);
  if (at == std::string_view::npos) {
    // No <head>: one is opened for the shim right after <html>, or at the very start.
    tag = "<head>" + tag + "</head>";
    at = shim_after_open_tag(html, "html");
    // Browsers fall back to quirks mode when an element precedes the doctype, so the new head goes
    // behind it.
    if (at == std::string_view::npos) at = shim_after_open_tag(html, "!doctype");
    if (at == std::string_view::npos) at = 0;
  }
  std::string out;
  out.reserve(html.size() + tag.size());
  // `at` is 0 or one past a ">" found in `html`, so it is at most the size and both substr calls
  // stay in range.
  out.append(html.substr(0, at)).append(tag).append(html.substr(at));
  return out;
}

}  // namespace qm::shell::serve
