#pragma once
// Where a navigation of the window's web view may go. The page lives under `quillmere://app/`; the
// view never shows anything else. A link the page hands to the desktop (the click rule below), and any
// other navigation that would leave the page, is opened by the system's handler when its scheme is one
// the opener accepts (http, https, mailto, tel) and dropped otherwise; `file:`, `javascript:` and the
// like are never handed out.
//
// The click rule: a primary-button click without Meta or Alt, on a link that targets a new window
// ("_blank") or is made with Ctrl or Shift held, whose scheme the opener accepts.
//
// Pure functions of their input; thread-safe.

#include <string_view>

namespace qm::shell {

struct LinkModifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool meta = false;  // Meta or Super
};

struct LinkRequest {
  std::string_view url;  // absolute, as the web view reports it
  // The request asks for a new window (a target "_blank" link, `window.open`).
  bool new_window = false;
  // The mouse button that started it: 0 none (script, reload, form), 1 primary, 2 middle, 3 secondary.
  int button = 0;
  LinkModifiers modifiers;
};

enum class LinkAction {
  stay_inside,   // the view loads it: a page of the app itself
  open_outside,  // the system opener gets the URL; the view stays where it is
  drop,          // nothing happens
};

// True when `url` is `quillmere://app` followed by the end, "/", "?" or "#" (scheme and host compared
// without regard to case). Also the bridge's test of where a message comes from.
bool is_app_url(std::string_view url);

// Development builds only: pages of the front end's development server (`origin` such as
// "http://localhost:1420") count as the app's own too. Call once at start, before any page loads.
void accept_dev_page_origin(std::string_view origin);

// True for what the opener accepts: "mailto:…", "tel:…", "http://…" and "https://…".
bool opener_accepts(std::string_view url);

// The click rule above.
bool intercepts_click(const LinkRequest& request);

// Where the request goes. A page of the app stays inside unless it asks for a new window (there is
// one window; such a request is dropped).
LinkAction decide_link(const LinkRequest& request);

}  // namespace qm::shell
