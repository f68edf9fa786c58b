/*
 * Exercises the claim on a folder that lets one instance be primary and makes later ones hand over
 * to it. Both tests run everything inside one process: one claims the same folder repeatedly, the
 * other speaks to the socket directly. Activations are counted in a callback, and the count is
 * read after the guard has been reset.
 */
#include "platform/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstance, SecondClaimHandsOverAndActivatesTheFirst) {
  test::ScratchDir dir;
  // Atomic because the callback increments it on the guard's thread while the test owns it here.
  std::atomic<int> activations{0};
  auto first = SingleInstanceGuard::acquire(dir.path(), [&] { ++activations; });
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->role, SingleInstanceGuard::Role::primary);
  ASSERT_TRUE(first->guard);

  // Each round hands over once, drops the primary and claims the folder again, which also shows
  // that a reset frees the claim. Two rounds with one activation each give the 2 expected below,
  // so a reset must not lose a callback that is still due.
  for (int i = 1; i <= 2; ++i) {
    auto second = SingleInstanceGuard::acquire(dir.path(), [] { ADD_FAILURE() << "second must not listen"; });
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->role, SingleInstanceGuard::Role::handed_over);
    EXPECT_FALSE(second->guard);
    // The answer comes before the callback; the guard's thread runs it right after.
    first->guard.reset();
    first = SingleInstanceGuard::acquire(dir.path(), [&] { ++activations; });
    ASSERT_TRUE(first);
    ASSERT_EQ(first->role, SingleInstanceGuard::Role::primary);
  }
  EXPECT_EQ(activations.load(), 2);
}

TEST(SingleInstance, StaleSocketOfADeadInstanceIsReplacedAndJunkIgnored) {
  test::ScratchDir dir;
  {
    // A socket file left behind without a lock holder.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = (dir.path() / "quillmere.sock").string();
    // The extra byte copies the terminating NUL. The whole path has to fit in sun_path, so the
    // scratch folder's path must stay short.
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    // Binding creates the socket file and closing the descriptor does not remove it, so the claim
    // below meets a path on which nobody listens.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  std::atomic<int> activations{0};
  auto first = SingleInstanceGuard::acquire(dir.path(), [&] { ++activations; });
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->role, SingleInstanceGuard::Role::primary);

  // A peer that sends something else gets no answer and triggers nothing.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = (dir.path() / "quillmere.sock").string();
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, "quit\n", 5), 5);
  char c = 0;
  // Blocks until the guard closes the connection: 0 is end of file, whereas an answer would give
  // 1.
  EXPECT_EQ(::read(fd, &c, 1), 0);  // closed without an answer
  ::close(fd);
  first->guard.reset();
  EXPECT_EQ(activations.load(), 0);
  EXPECT_FALSE(fs::exists(dir.path() / "quillmere.sock"));
}

}  // namespace
}  // namespace qm::platform
