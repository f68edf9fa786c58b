/*
 * Turns a fixed list of plugins and commands into a table of "plugin:NAME|COMMAND" keys and
 * answers lookups against it. The table is built on first use through a std::map, which merges
 * equal keys and yields them sorted; the binary search in the lookup depends on that order. A key
 * that is not listed finds no entries, so access has to be granted by name. One '*' matcher serves
 * both window labels and the opener's addresses.
 */
#include "shell/acl/permissions.h"

#include <algorithm>
#include <map>

namespace qm::shell::acl {

namespace {

// The views point at string literals, which live as long as the program. A plugin may have several
// rows.
struct AclGrantedPlugin {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The capability as resolved: the commands each granted permission set reaches, per plugin.
const AclGrantedPlugin kAclGranted[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
    {"dialog", {"open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    // The window's default set; the extra grants follow below.
    {"window",
     {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
      "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
      "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme", "title"}},
    {"window",
     {"close", "minimize", "toggle_maximize", "internal_toggle_maximize", "start_dragging", "show", "set_focus",
      "is_maximized"}},
};

// Holds no '*', so a window matches only with exactly this label.
constexpr std::string_view kAclWindow = "main";

// A command listed in two rows gets two entries under one key: "plugin:window|is_maximized" is in
// both window rows, so a lookup from the main window returns two pointers for it.
PermissionTable build_acl_table() {
  std::map<std::string, std::vector<PermissionEntry>> resolved;
  for (const auto& granted : kAclGranted) {
    for (const auto command : granted.commands) {
      auto key = "plugin:" + std::string(granted.plugin) + "|" + std::string(command);
      // `local` keeps its default of true, which limits the grant to the program's own page.
      PermissionEntry entry;
      entry.windows.emplace_back(std::string(kAclWindow));
      resolved[std::move(key)].push_back(std::move(entry));
    }
  }
  PermissionTable table;
  // The map yields keys in std::string order, the same order `resolve_access` compares by.
  // Appending commands after this loop would break its search.
  for (auto& [key, entries] : resolved) {
    table.commands.push_back(ResolvedCommand{.key = key, .entries = std::move(entries)});
  }
  table.opener_url_allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  return table;
}

}  // namespace

// The pattern must cover the whole text, compared byte by byte with case counting. An empty
// pattern matches only an empty text.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative match with backtracking to the last '*': linear in practice, no recursion.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing; `resume` remembers where its run would end.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching restarts behind it. With
      // "a*bc" and "abbc", 'c' fails against the second 'b'; the star then takes the first 'b' and
      // "bc" matches the rest.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over here, other than trailing stars, means the text ended too early.
  return p == pattern.size();
}

bool WindowPattern::matches(std::string_view label) const { return wildcard_match(pattern_, label); }

// The static is initialised once even when threads race to the first call, and it lives until the
// program exits, so pointers into it stay valid.
const PermissionTable& permission_table() {
  static const PermissionTable table = build_acl_table();
  return table;
}

// The pointers refer to entries of the shared table; the caller must not free them.
std::vector<const PermissionEntry*> resolve_access(std::string_view key, std::string_view window_label,
                                                   bool origin_is_local) {
  std::vector<const PermissionEntry*> matching;
  const auto& commands = permission_table().commands;
  const auto found = std::lower_bound(commands.begin(), commands.end(), key,
                                      [](const ResolvedCommand& c, std::string_view k) { return c.key < k; });
  // lower_bound gives the first key not less than `key`, which may be a different one, hence the
  // equality test.
  if (found == commands.end() || found->key != key) return matching;
  for (const auto& entry : found->entries) {
    if (entry.local && !origin_is_local) continue;
    if (std::any_of(entry.windows.begin(), entry.windows.end(),
                    [&](const WindowPattern& w) { return w.matches(window_label); })) {
      matching.push_back(&entry);
    }
  }
  return matching;
}

bool opener_scope_allows(std::string_view url) {
  const auto& allow = permission_table().opener_url_allow;
  return std::any_of(allow.begin(), allow.end(), [&](const std::string& p) { return wildcard_match(p, url); });
}

}  // namespace qm::shell::acl
