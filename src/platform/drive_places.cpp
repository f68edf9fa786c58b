/*
 * Builds the folders under which drives are mounted, from an override list or from the user's
 * name. drive_places gathers the inputs and drive_places_for turns them into paths, so the rule
 * itself reads neither the environment nor the user database. A set override ends the matter
 * before the name is looked up. Whether the folders exist isn't checked here.
 */
#include "platform/drive_places.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qm::platform {

namespace {

// The effective user's login name, absent when the user database has no entry for it.
std::optional<std::string> effective_user_name() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096, '\0');
  // ERANGE means the entry didn't fit, so each retry doubles the buffer: from 4096 bytes the
  // eighth try has 524288.
  for (int attempt = 0; attempt < 8; ++attempt) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') return std::nullopt;
    // Copied out, because pw_name points into the local buffer.
    return std::string(found->pw_name);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> drive_places_for(std::optional<std::string_view> user,
                                                    std::optional<std::string_view> volume_roots) {
  std::vector<std::filesystem::path> places;
  if (volume_roots) {
    std::string_view rest = *volume_roots;
    // "/a::/b" gives "/a" and "/b"; an item without a colon after it is the last.
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto item = rest.substr(0, colon);
      if (!item.empty()) places.emplace_back(std::string(item));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return places;
  }
  // A name holding "/" would climb out of the mount folder; the user database never gives one.
  if (user && !user->empty() && user->find('/') == std::string_view::npos) {
    places.emplace_back(std::filesystem::path("/media") / std::string(*user));
    places.emplace_back(std::filesystem::path("/run/media") / std::string(*user));
  }
  places.emplace_back("/mnt");
  places.emplace_back("/Volumes");
  return places;
}

std::vector<std::filesystem::path> drive_places() {
  const char* roots = std::getenv("QUILLMERE_VOLUME_ROOTS");
  if (roots != nullptr) return drive_places_for(std::nullopt, std::string_view(roots));
  const auto user = effective_user_name();
  return drive_places_for(user ? std::optional<std::string_view>(*user) : std::nullopt, std::nullopt);
}

}  // namespace qm::platform
