#pragma once
// The page's permissions for the shell's built-in ("plugin:NAME|COMMAND") commands: the capability
// resolved at build time into one table, handed to the shell in its configuration and never changed.
// The core's own commands are not in it.
//
// Thread-safety: the table is immutable; every function here may be called from any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell::acl {

// A compiled window-label pattern: '*' stands for any run of characters, everything else for itself.
class WindowPattern {
 public:
  explicit WindowPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view label) const;
  const std::string& text() const { return pattern_; }
  friend bool operator==(const WindowPattern&, const WindowPattern&) = default;

 private:
  std::string pattern_;
};

struct PermissionEntry {
  bool local = true;  // only the program's own page
  std::vector<WindowPattern> windows;
  std::vector<WindowPattern> webviews;  // none granted
  friend bool operator==(const PermissionEntry&, const PermissionEntry&) = default;
};

struct ResolvedCommand {
  std::string key;  // "plugin:window|show"
  std::vector<PermissionEntry> entries;
};

struct PermissionTable {
  std::vector<ResolvedCommand> commands;  // in key order
  std::vector<std::string> denied;        // empty
  std::vector<std::string> opener_url_allow;  // the opener's global scope: "url" patterns, in order
};

// The program's resolved table (built once, on first use).
const PermissionTable& permission_table();

// The entries granting `key` to a call from window `window_label`; empty when none does (a remote
// origin never matches).
std::vector<const PermissionEntry*> resolve_access(std::string_view key, std::string_view window_label,
                                                   bool origin_is_local);

// `text` matched against `pattern`, where '*' stands for any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view text);

// The opener's global scope applied to an address `plugin:opener|open_url` was given.
bool opener_scope_allows(std::string_view url);

}  // namespace qm::shell::acl
