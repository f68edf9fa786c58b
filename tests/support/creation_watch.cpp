/*
 * Collects inotify creation events for a set of folders. The constructor sets up one watch per
 * folder, the kernel queues events meanwhile, and `created_in` first drains that queue into
 * per-folder lists and then filters by prefix.
 */
#include "support/creation_watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::test {

CreationWatch::CreationWatch(const std::vector<std::filesystem::path>& folders)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) {
    ADD_FAILURE() << "inotify_init1: " << std::strerror(errno);
    return;
  }
  for (const auto& folder : folders) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
    if (wd < 0) {
      ADD_FAILURE() << "inotify_add_watch " << folder << ": " << std::strerror(errno);
      continue;
    }
    folders_[wd] = folder;
    created_[folder];
  }
}

CreationWatch::~CreationWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void CreationWatch::drain() {
  if (fd_ < 0) return;
  // The kernel writes whole event records here, so the buffer needs their alignment.
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // The descriptor is non-blocking, so an empty queue ends the loop with an error instead of
    // waiting.
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if ((event->mask & IN_Q_OVERFLOW) != 0) ADD_FAILURE() << "inotify queue overflowed: creations were lost";
      if (const auto it = folders_.find(event->wd); it != folders_.end() && event->len > 0) {
        created_[it->second].emplace_back(event->name);
      }
      // Records vary in size: `len` counts the name with its padding.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

std::vector<std::string> CreationWatch::created_in(const std::filesystem::path& folder, std::string_view prefix) {
  drain();
  std::vector<std::string> names;
  // The lookup needs the folder spelled as it was given to the constructor.
  for (const auto& name : created_[folder]) {
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

}  // namespace qm::test
