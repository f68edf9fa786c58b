// A stand-in for the USB multiplexer daemon with no phone attached: listens on the Unix socket given
// as its argument (what USBMUXD_SOCKET_ADDRESS=UNIX:<path> points libusbmuxd at) and answers every
// request with an empty device list, until it is killed.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::uint32_t kPlistMessage = 8;
constexpr char kEmptyList[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>DeviceList</key><array/></dict></plist>\n";

bool read_exact(int fd, void* into, std::size_t n) {
  auto* p = static_cast<char*>(into);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void answer(int client) {
  std::uint32_t header[4];  // length, version, message type, tag
  if (!read_exact(client, header, sizeof header) || header[0] < sizeof header) return;
  std::string body(header[0] - sizeof header, '\0');
  if (!read_exact(client, body.data(), body.size())) return;
  const std::uint32_t reply[4] = {static_cast<std::uint32_t>(sizeof reply + sizeof kEmptyList - 1), 1, kPlistMessage,
                                  header[3]};
  std::string out(reinterpret_cast<const char*>(reply), sizeof reply);
  out.append(kEmptyList, sizeof kEmptyList - 1);
  (void)!::write(client, out.data(), out.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET-PATH\n", argv[0]);
    return 2;
  }
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  ::unlink(argv[1]);
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server, 16) != 0) {
    std::perror("fake usbmuxd");
    return 1;
  }
  for (;;) {
    const int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}
