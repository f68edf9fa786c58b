/*
 * Checks the permission table and the functions that consult it. The table's shape comes first:
 * its size, order, and the window each entry names. Then resolve_access, which returns the
 * matching entries, is compared with gate_refusal, which turns an empty match into a refusal text.
 * The remaining tests cover names outside the plugin namespace, the URL scope shared with the
 * opener, and the wildcard matcher.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/acl/permissions.h"
#include "shell/builtin_commands.h"
#include "shell/link_policy.h"

namespace qm::shell::acl {
namespace {

TEST(Permissions, TableHolds104KeysAnd105EntriesInKeyOrder) {
  const auto& table = permission_table();
  ASSERT_EQ(table.commands.size(), 104u);
  std::size_t entries = 0;
  for (const auto& command : table.commands) {
    EXPECT_TRUE(command.key.starts_with("plugin:")) << command.key;
    entries += command.entries.size();
    for (const auto& entry : command.entries) {
      EXPECT_TRUE(entry.local);
      // Stops the test here if the list is empty, because the next check reads element 0.
      ASSERT_EQ(entry.windows.size(), 1u);
      EXPECT_EQ(entry.windows[0].text(), "main");
      EXPECT_TRUE(entry.webviews.empty());
    }
    // One key carries two entries and the other 103 carry one, which gives 103 + 2 = 105. Adding a
    // permission means updating both totals, and the 104 in the shell config test too.
    const std::size_t expected = command.key == "plugin:window|is_maximized" ? 2 : 1;
    EXPECT_EQ(command.entries.size(), expected) << command.key;
  }
  EXPECT_EQ(entries, 105u);
  EXPECT_TRUE(std::is_sorted(table.commands.begin(), table.commands.end(),
                             [](const ResolvedCommand& a, const ResolvedCommand& b) { return a.key < b.key; }));
  // is_sorted accepts equal neighbours, so this second pass rules out duplicates. It can rely on
  // neighbours alone because the keys are already in order; together the two checks mean strictly
  // ascending keys.
  EXPECT_TRUE(std::adjacent_find(table.commands.begin(), table.commands.end(), [](const auto& a, const auto& b) {
                return a.key == b.key;
              }) == table.commands.end());
  EXPECT_TRUE(table.denied.empty());
  EXPECT_EQ(table.opener_url_allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(Permissions, ResolveAccessForWindowMain) {
  const struct {
    std::string_view key;
    bool allowed;
  } cases[] = {
      {"plugin:window|set_size", false},        {"plugin:window|hide", false},
      {"plugin:window|set_title", false},       {"plugin:window|set_always_on_top", false},
      {"plugin:window|maximize", false},        {"plugin:dialog|message", false},
      {"plugin:dialog|confirm", false},         {"plugin:opener|open_path", false},
      {"plugin:window|minimize", true},         {"plugin:window|internal_toggle_maximize", true},
      {"plugin:event|unlisten", true},          {"plugin:dialog|save", true},
      {"plugin:process|restart", true},         {"plugin:app|shell_version", true},
      {"plugin:window|is_maximized", true},     {"plugin:updater|check", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!resolve_access(c.key, "main", true).empty(), c.allowed) << c.key;
    // The gate must give the opposite of the lookup for the same key and source, so the two cannot
    // drift apart.
    EXPECT_EQ(gate_refusal(c.key, CallSource{.window_label = "main", .local = true}).has_value(), !c.allowed)
        << c.key;
  }
  // Both entries of the doubled key match the main window, and the lookup returns them without
  // merging.
  EXPECT_EQ(resolve_access("plugin:window|is_maximized", "main", true).size(), 2u);
  EXPECT_EQ(gate_refusal("plugin:window|hide", CallSource{.window_label = "main", .local = true})->text,
            "Command plugin:window|hide not allowed by ACL");
}

TEST(Permissions, EveryKeyRefusedForAnotherWindowOrARemoteOrigin) {
  // Walks the table itself, so a key added later is covered without touching this test. The label
  // mainx shows that a window must match in full and not just by its beginning.
  for (const auto& command : permission_table().commands) {
    EXPECT_TRUE(resolve_access(command.key, "settings", true).empty()) << command.key;
    EXPECT_TRUE(resolve_access(command.key, "main", false).empty()) << command.key;
    EXPECT_TRUE(gate_refusal(command.key, CallSource{.window_label = "main", .local = false}).has_value());
    EXPECT_TRUE(gate_refusal(command.key, CallSource{.window_label = "mainx", .local = true}).has_value());
  }
}

TEST(Permissions, CoreCommandsPassTheGateWithoutALookup) {
  // Names without the plugin: prefix pass even from another window and a remote origin.
  // plugin_window_show has no colon and so counts as a core command, as does the empty name.
  for (const std::string_view name : {"get_backup_dir", "Login", "plugin_window_show", ""}) {
    EXPECT_FALSE(gate_refusal(name, CallSource{.window_label = "settings", .local = false}).has_value()) << name;
  }
}

TEST(Permissions, OpenerScopeAgreesWithTheOpener) {
  const struct {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"mailto:help@example.com", true}, {"tel:+15550100", true},         {"http://example.com/a", true},
      {"https://example.com", true},     {"file:///etc/passwd", false},   {"javascript:alert(1)", false},
      {"ftp://example.com", false},      {"smb://host/share", false},     {"https:example.com", false},
      {"", false},
  };
  // The scope and the opener each judge a URL on their own, so both are held to one table.
  // https:example.com fails because the allowed pattern includes the two slashes.
  for (const auto& c : cases) {
    EXPECT_EQ(opener_scope_allows(c.url), c.allowed) << c.url;
    EXPECT_EQ(opener_accepts(c.url), c.allowed) << c.url;
  }
}

// A pattern must cover the whole text, and a star may stand for nothing. For *a*b against xaab,
// the first star takes x, the a matches, the second star takes the other a, and b ends it.
TEST(Permissions, WildcardMatcher) {
  const struct {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  } cases[] = {
      {"main", "main", true},   {"main", "mai", false},     {"main", "mainx", false}, {"*", "", true},
      {"m*n", "main", true},    {"m*n", "mainx", false},    {"*a*b", "xaab", true},   {"a*", "b", false},
      {"https://*", "https://", true}, {"**", "x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace qm::shell::acl
