/*
 * Pins down the link rules as one table of requests and outcomes. For each request two questions
 * are asked separately: whether the click is intercepted, and what becomes of the link, namely
 * open outside, stay inside or drop. The answers can differ in kind, since a click left alone may
 * still lead to a navigation that has its own outcome. A second test covers is_app_url, which
 * tells the app's own addresses from lookalikes.
 */
#include "shell/link_policy.h"

#include <string>

#include <gtest/gtest.h>

namespace qm::shell {
namespace {

// The request is filled by position: URL, whether a new window is wanted, mouse button, modifiers.
// Button 0 marks a navigation that is not a click.
struct LinkCase {
  std::string name;
  LinkRequest request;
  bool intercepted;
  LinkAction action;
};

constexpr LinkModifiers kNone{};
constexpr LinkModifiers kCtrl{.ctrl = true};
constexpr LinkModifiers kShift{.shift = true};
constexpr LinkModifiers kAlt{.alt = true};
constexpr LinkModifiers kMeta{.meta = true};
constexpr LinkModifiers kCtrlMeta{.ctrl = true, .meta = true};

TEST(Shell, LinkPolicy) {
  using enum LinkAction;
  const LinkCase cases[] = {
      // The click rule.
      {"BlankTargetHttps", {"https://example.org/a", true, 1, kNone}, true, open_outside},
      {"CtrlClickHttp", {"http://example.org/", false, 1, kCtrl}, true, open_outside},
      {"ShiftClickTel", {"tel:+15551234", false, 1, kShift}, true, open_outside},
      {"BlankTargetMailto", {"mailto:help@example.org", true, 1, kNone}, true, open_outside},
      {"UpperCaseScheme", {"HTTPS://example.org/", true, 1, kNone}, true, open_outside},
      {"BlankTargetJavascript", {"javascript:alert(1)", true, 1, kNone}, false, drop},
      {"BlankTargetFile", {"file:///etc/passwd", true, 1, kNone}, false, drop},
      {"MetaClickNotIntercepted", {"https://example.org/", true, 1, kMeta}, false, open_outside},
      {"CtrlMetaClickNotIntercepted", {"https://example.org/", false, 1, kCtrlMeta}, false, open_outside},
      {"AltClickNotIntercepted", {"https://example.org/", true, 1, kAlt}, false, open_outside},
      {"MetaClickJavascriptDropped", {"javascript:void(0)", true, 1, kMeta}, false, drop},
      {"MiddleClickNotIntercepted", {"https://example.org/", true, 2, kNone}, false, open_outside},
      {"PlainClickNotIntercepted", {"https://example.org/", false, 1, kNone}, false, open_outside},
      // Navigations that are not clicks.
      {"PlainNavigationAway", {"https://example.org/", false, 0, kNone}, false, open_outside},
      {"MailtoNavigation", {"mailto:someone@example.org", false, 0, kNone}, false, open_outside},
      {"FileNavigationDropped", {"file:///home/u/x.desktop", false, 0, kNone}, false, drop},
      {"DataNavigationDropped", {"data:text/html,<b>x</b>", false, 0, kNone}, false, drop},
      {"AboutBlankDropped", {"about:blank", false, 0, kNone}, false, drop},
      {"HttpWithoutAuthorityDropped", {"https:example.org", true, 1, kNone}, false, drop},
      {"NoSchemeDropped", {"//example.org/", false, 0, kNone}, false, drop},
      {"EmptyDropped", {"", false, 0, kNone}, false, drop},
      // The app's own pages.
      {"AppPage", {"quillmere://app/x", false, 0, kNone}, false, stay_inside},
      {"AppRoot", {"quillmere://app", false, 0, kNone}, false, stay_inside},
      {"AppQuery", {"quillmere://app?route=sync", false, 0, kNone}, false, stay_inside},
      {"AppCaseInsensitive", {"Quillmere://APP/index.html", false, 0, kNone}, false, stay_inside},
      {"AppCtrlClick", {"quillmere://app/help", false, 1, kCtrl}, false, stay_inside},
      {"AppNewWindowDropped", {"quillmere://app/help", true, 1, kNone}, false, drop},
      {"OtherHostDropped", {"quillmere://app.evil/x", false, 0, kNone}, false, drop},
      {"UserInfoDropped", {"quillmere://app@evil/x", false, 0, kNone}, false, drop},
      {"PortDropped", {"quillmere://app:8080/", false, 0, kNone}, false, drop},
      {"SingleSlashDropped", {"quillmere:/app/x", false, 0, kNone}, false, drop},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intercepts_click(c.request), c.intercepted);
    EXPECT_EQ(decide_link(c.request), c.action);
  }
}

TEST(Shell, AppUrlNamesOnlyTheAppAuthority) {
  EXPECT_TRUE(is_app_url("quillmere://app/"));
  EXPECT_TRUE(is_app_url("quillmere://app#top"));
  EXPECT_FALSE(is_app_url("quillmerex://app/"));
  EXPECT_FALSE(is_app_url("https://app/"));
  EXPECT_FALSE(is_app_url("quillmere://ap/"));
  EXPECT_FALSE(is_app_url("quillmere:"));
}

}  // namespace
}  // namespace qm::shell
