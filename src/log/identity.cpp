/*
 * Keeps one user id and one user name for the process and turns them into the tags of a log line.
 * Setters and the clear lock exclusively; readers share the lock and copy the text out before
 * releasing it. The id alone decides whether a session counts as signed in, so a name stored
 * without one stays hidden.
 */
#include "log/identity.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

namespace qm::log {
namespace {

struct Identity {
  std::shared_mutex mu;
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
};

Identity& identity() {
  static Identity* id = new Identity();  // never destroyed: lines may be logged during static teardown
  return *id;
}

constexpr std::string_view kNotLoggedIn = "(not logged in)";
constexpr std::string_view kUnknownName = "unknown";
constexpr std::string_view kNoId = "none";

// The caller must hold the lock while using the result: the view may point into `id`, whose string
// a setter can replace.
std::string_view name_tag(const Identity& id) {
  if (!id.user_id) return kNotLoggedIn;
  return id.user_name ? std::string_view(*id.user_name) : kUnknownName;
}

std::string_view id_tag(const Identity& id) { return id.user_id ? std::string_view(*id.user_id) : kNoId; }

}  // namespace

void set_log_user_id(std::string_view user_id) {
  auto& id = identity();
  std::unique_lock lock(id.mu);
  // An empty id still counts as stored.
  id.user_id = std::string(user_id);
}

void set_log_user_name(std::string_view user_name) {
  auto& id = identity();
  std::unique_lock lock(id.mu);
  id.user_name = std::string(user_name);
}

void clear_log_identity() {
  auto& id = identity();
  std::unique_lock lock(id.mu);
  id.user_id.reset();
  id.user_name.reset();
}

std::string log_user_name_tag() {
  auto& id = identity();
  std::shared_lock lock(id.mu);
  return std::string(name_tag(id));
}

std::string log_user_id_tag() {
  auto& id = identity();
  std::shared_lock lock(id.mu);
  return std::string(id_tag(id));
}

void append_identity_brackets(std::string& out) {
  auto& id = identity();
  std::shared_lock lock(id.mu);
  out += '[';
  out += name_tag(id);
  out += "] [";
  out += id_tag(id);
  out += "] ";
}

}  // namespace qm::log
