#pragma once
// The command dispatcher: matches a front-end call against the table's command names and starts the
// body as its own task on the worker pool. Unknown names go back to the bridge unanswered.
//
// A started command reads its arguments (a refusal answers the call and the body does not run), looks
// up the managed state, runs its body and answers once: the body's JSON result or its `AppError`. A
// body that throws is reported as "panic caught" and answers Internal `internal.unspecified`.
//
// Thread-safety: `invoke_handler` may be called from any thread; it never blocks.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "app/command_args.h"
#include "shell/shell.h"

namespace qm::state {
struct AppState;
}

namespace qm::app {

// True when `invocation.name` is a command: the body has been started and will answer through
// `invocation.reply`. False (and `invocation` untouched) otherwise; the bridge then refuses the call
// with "Command <name> not found".
bool invoke_handler(shell::Invocation& invocation, const shell::AppHandle& app);

// One command as the table runs it: reads its arguments, then calls its body.
// `state` is the managed state, null where none is set up.
using CommandHandler = shell::Answer (*)(const ArgReader& args, state::AppState* state);

struct Command {
  std::string_view name;
  CommandHandler handler;
};

// A command table indexed for lookup: sorted at compile time by name length, then name, with the
// range of each length, so a table is written in any order, takes names of any length and any number
// of one length, and a lookup compares only the names of the length asked for.
template <std::size_t N, std::size_t MaxLength>
struct CommandIndex {
  std::array<Command, N> entries{};
  // The entries of length L are [start[L], start[L + 1]).
  std::array<std::size_t, MaxLength + 2> start{};

  constexpr const Command* find(std::string_view name) const {
    if (name.size() > MaxLength) return nullptr;
    for (std::size_t i = start[name.size()]; i < start[name.size() + 1]; ++i) {
      if (entries[i].name == name) return &entries[i];
    }
    return nullptr;
  }
  // False when a name is given twice; tables assert it at compile time.
  constexpr bool names_are_distinct() const {
    return std::ranges::adjacent_find(entries, {}, &Command::name) == entries.end();
  }
};

template <std::size_t N>
constexpr std::size_t longest_name(const std::array<Command, N>& table) {
  std::size_t longest = 0;
  for (const auto& command : table) longest = std::max(longest, command.name.size());
  return longest;
}

// `index_commands<longest_name(table)>(table)`.
template <std::size_t MaxLength, std::size_t N>
constexpr CommandIndex<N, MaxLength> index_commands(std::array<Command, N> table) {
  CommandIndex<N, MaxLength> index{.entries = table};
  std::ranges::sort(index.entries, [](const Command& a, const Command& b) {
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  });
  std::size_t i = 0;
  for (std::size_t length = 0; length <= MaxLength + 1; ++length) {
    while (i < N && index.entries[i].name.size() < length) ++i;
    index.start[length] = i;
  }
  return index;
}

// Every command `invoke_handler` starts, shortest name first.
std::span<const Command> command_table();

// The path every matched command takes: `handler` runs for `invocation` as a new worker-pool task,
// inside the panic boundary, and answers exactly once. Returns at once.
void start_command(CommandHandler handler, shell::Invocation invocation, shell::AppHandle app);

}  // namespace qm::app
