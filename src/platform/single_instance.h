#pragma once
// One running instance per user: an exclusive flock on <dir>/quillmere.lock, held for the first
// instance's life, plus a Unix socket <dir>/quillmere.sock on which it listens. A later launch finds
// the lock taken, connects, sends "activate", waits for the answer and reports that it handed over.
// `dir` is the private temp folder (mode 0700); only peers of this user are heard.
//
// The callback runs on the guard's own listener thread, once per accepted "activate"; the shell moves
// it onto its UI thread. Destroying the guard stops and joins that thread, removes the socket and
// releases the lock.

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "error/app_error.h"

namespace qm::platform {

class SingleInstanceGuard {
 public:
  enum class Role { primary, handed_over };
  struct Claim {
    Role role = Role::primary;
    std::unique_ptr<SingleInstanceGuard> guard;  // set for the primary only
  };

  // The primary's guard, or `handed_over` after the running instance acknowledged "activate". Io
  // error when the lock cannot be taken or checked, or the running instance does not answer.
  static error::Result<Claim> acquire(const std::filesystem::path& dir, std::function<void()> on_activate);

  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  ~SingleInstanceGuard();

 private:
  SingleInstanceGuard(int lock_fd, int listen_fd, int wake_fd, std::filesystem::path socket_path,
                      std::function<void()> on_activate);
  void serve();

  int lock_fd_;
  int listen_fd_;
  int wake_fd_;
  std::filesystem::path socket_path_;
  std::function<void()> on_activate_;
  std::thread thread_;
};

}  // namespace qm::platform
