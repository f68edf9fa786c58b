#pragma once
// Reads one command's arguments from the bridge's raw members of `args`, by kind. Every reader names
// the key and the command in its refusal:
//   "invalid args `KEY` for command `NAME`: REASON"
// A key the command reads that appears twice is refused ("duplicate key"); keys it does not read are
// ignored, repeated or not. Readers do not depend on each other, so a command reads all of its
// arguments and the first refusal in its column order decides (`first_refusal`).
//
// Pure; thread-safe.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.h"
#include "sync/sync_types.h"

namespace qm::app {

template <class T>
using ArgResult = std::expected<T, shell::Refusal>;

// An object argument as the caller wrote it, so its owner's strict reader sees every member (repeated
// keys inside it included).
struct RawObject {
  std::string text;
  bool operator==(const RawObject&) const = default;
};

using SyncMode = sync::SyncMode;

// The refusal text for `key` of `command`.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

class ArgReader {
 public:
  using Members = std::vector<std::pair<std::string, std::string>>;

  ArgReader(std::string_view command, const Members& members) : command_(command), members_(members) {}

  ArgResult<std::string> text(std::string_view key) const;
  ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  ArgResult<bool> boolean(std::string_view key) const;
  ArgResult<std::optional<bool>> optional_boolean(std::string_view key) const;
  // A non-negative integer that fits 64 bits.
  ArgResult<std::optional<std::uint64_t>> optional_count(std::string_view key) const;
  // Any JSON value, as given.
  ArgResult<std::optional<nlohmann::ordered_json>> optional_json(std::string_view key) const;
  ArgResult<RawObject> object(std::string_view key) const;
  // "forward" or "backfill".
  ArgResult<SyncMode> sync_mode(std::string_view key) const;

 private:
  // The key's one raw value; absent when missing; a refusal when repeated.
  ArgResult<std::optional<std::string_view>> raw(std::string_view key) const;
  // The key's value parsed; absent for missing and for null.
  ArgResult<std::optional<nlohmann::ordered_json>> value(std::string_view key) const;
  shell::Refusal refuse(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const Members& members_;
};

// The first refusal among `results`, in argument order.
template <class... R>
std::optional<shell::Refusal> first_refusal(const R&... results) {
  std::optional<shell::Refusal> refusal;
  ((refusal || results.has_value() ? void() : void(refusal = results.error())), ...);
  return refusal;
}

}  // namespace qm::app
