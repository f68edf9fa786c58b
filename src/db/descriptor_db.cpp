/*
 * Serves SQLite's reads of one main database from a file descriptor instead of a path, by
 * registering an extra VFS beside the default one. `open_descriptor` puts the descriptor number
 * into a "file:" URI that also names this VFS, and `descriptor_open` reads the number back,
 * duplicates it and installs the read-only methods. From then on SQLite's reads and size queries
 * go to the duplicate, which `descriptor_close` releases. Files opened without a descriptor, and
 * the VFS-level calls, are forwarded to the default VFS kept in `pAppData`. Registration happens
 * once per process and must succeed before the URI is opened.
 */
#include "db/descriptor_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace qm::db {

namespace {

constexpr const char* kDescriptorVfsName = "qm-descriptor";
// What SQLite's unix VFS reports without better knowledge of the device.
constexpr int kDescriptorSectorSize = 4096;

// `base` must stay the first member: SQLite allocates the storage and passes it around as
// `sqlite3_file*`, which `descriptor_fd` casts back. `fd` is the duplicate owned by this file, not
// the caller's descriptor.
struct DescriptorFile {
  sqlite3_file base;
  int fd;
};

int descriptor_fd(sqlite3_file* file) { return reinterpret_cast<DescriptorFile*>(file)->fd; }

int descriptor_close(sqlite3_file* file) {
  ::close(descriptor_fd(file));
  return SQLITE_OK;
}

// Loops because `pread` may return fewer bytes than asked. `pread` also leaves the file offset
// alone, which the duplicate shares with the caller's descriptor. Example: 4096 bytes wanted at
// offset 8192 of a 10240-byte file give 2048 bytes, then 0 at the end, so the last 2048 bytes are
// zeroed and the result is a short read, which SQLite tells apart from an I/O error.
int descriptor_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  auto* out = static_cast<char*>(buffer);
  const auto wanted = static_cast<std::size_t>(amount);
  std::size_t done = 0;
  while (done < wanted) {
    const ssize_t n = ::pread(descriptor_fd(file), out + done, wanted - done, static_cast<off_t>(offset) +
                                                                                  static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SQLITE_IOERR_READ;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done < wanted) {
    // SQLite requires the rest zeroed on a short read.
    std::memset(out + done, 0, wanted - done);
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int descriptor_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int descriptor_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
// Succeeds because writes are refused, so there is never anything to flush.
int descriptor_sync(sqlite3_file*, int) { return SQLITE_OK; }

int descriptor_file_size(sqlite3_file* file, sqlite3_int64* size) {
  struct stat st {};
  if (::fstat(descriptor_fd(file), &st) != 0) return SQLITE_IOERR_FSTAT;
  *size = static_cast<sqlite3_int64>(st.st_size);
  return SQLITE_OK;
}

// Immutable: nothing to lock against.
int descriptor_lock(sqlite3_file*, int) { return SQLITE_OK; }
int descriptor_check_reserved_lock(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}
// SQLITE_NOTFOUND tells SQLite that the opcode is not handled here, so it carries on with its
// default behaviour.
int descriptor_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int descriptor_sector_size(sqlite3_file*) { return kDescriptorSectorSize; }
int descriptor_device_characteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

const sqlite3_io_methods kDescriptorMethods = {
    1,  // no shared memory, no memory mapping
    descriptor_close,
    descriptor_read,
    descriptor_write,
    descriptor_truncate,
    descriptor_sync,
    descriptor_file_size,
    descriptor_lock,
    descriptor_lock,
    descriptor_check_reserved_lock,
    descriptor_file_control,
    descriptor_sector_size,
    descriptor_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Forwarded calls must pass this base VFS, not the wrapper, as their first argument, because the
// base's methods may read their own `pAppData`.
sqlite3_vfs* default_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// The main database of a connection opened by `open_descriptor` carries its descriptor as "fd";
// anything else on such a connection (an attached database, a temporary file) is an ordinary file
// of the default VFS.
int descriptor_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  // SQLite calls `xClose` after a failed open if `pMethods` is set, so it stays null until there
  // is a descriptor to close.
  file->pMethods = nullptr;
  const sqlite3_int64 given =
      name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 ? sqlite3_uri_int64(name, "fd", -1) : -1;
  // The default VFS builds its own file object in the same buffer and sets its own methods, so
  // later I/O on that file bypasses the functions above.
  if (given < 0) return default_vfs(vfs)->xOpen(default_vfs(vfs), name, file, flags, out_flags);
  // The range check comes before the narrowing to `int`, so a large number cannot wrap round to
  // some other open descriptor.
  if (given > INT32_MAX || (flags & SQLITE_OPEN_READWRITE) != 0) return SQLITE_CANTOPEN;
  const int fd = ::fcntl(static_cast<int>(given), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return SQLITE_CANTOPEN;
  auto* own = reinterpret_cast<DescriptorFile*>(file);
  own->fd = fd;
  own->base.pMethods = &kDescriptorMethods;
  if (out_flags != nullptr) *out_flags = flags;
  return SQLITE_OK;
}

int descriptor_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return default_vfs(vfs)->xDelete(default_vfs(vfs), name, sync_dir);
}
int descriptor_access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return default_vfs(vfs)->xAccess(default_vfs(vfs), name, flags, result);
}
int descriptor_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return default_vfs(vfs)->xFullPathname(default_vfs(vfs), name, size, out);
}
void* descriptor_dl_open(sqlite3_vfs* vfs, const char* name) { return default_vfs(vfs)->xDlOpen(default_vfs(vfs), name); }
void descriptor_dl_error(sqlite3_vfs* vfs, int size, char* out) { default_vfs(vfs)->xDlError(default_vfs(vfs), size, out); }
void (*descriptor_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return default_vfs(vfs)->xDlSym(default_vfs(vfs), handle, symbol);
}
void descriptor_dl_close(sqlite3_vfs* vfs, void* handle) { default_vfs(vfs)->xDlClose(default_vfs(vfs), handle); }
int descriptor_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return default_vfs(vfs)->xRandomness(default_vfs(vfs), size, out);
}
int descriptor_sleep(sqlite3_vfs* vfs, int micros) { return default_vfs(vfs)->xSleep(default_vfs(vfs), micros); }
int descriptor_current_time(sqlite3_vfs* vfs, double* now) {
  return default_vfs(vfs)->xCurrentTime(default_vfs(vfs), now);
}
int descriptor_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return default_vfs(vfs)->xGetLastError(default_vfs(vfs), size, out);
}
int descriptor_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return default_vfs(vfs)->xCurrentTimeInt64(default_vfs(vfs), now);
}

// Needs static storage: SQLite keeps the pointer after registration and links the object into its
// VFS list.
sqlite3_vfs g_descriptor_vfs{};

// Registered on first use, after start-up has configured SQLite's default VFS.
bool register_descriptor_vfs() {
  static std::once_flag once;
  static bool registered = false;
  // Runs once even when it fails: `registered` then stays false and each later `open_descriptor`
  // returns SQLITE_CANTOPEN. Configuration has to precede `sqlite3_initialize`, since SQLite
  // refuses most global settings afterwards.
  std::call_once(once, [] {
    configure_sqlite();
    if (sqlite3_initialize() != SQLITE_OK) return;
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    // `xCurrentTimeInt64`, forwarded above, exists only from VFS version 2 on.
    if (base == nullptr || base->iVersion < 2) return;
    sqlite3_vfs& v = g_descriptor_vfs;
    v.iVersion = 2;
    // The buffer must hold either kind of file, since `descriptor_open` may hand it to the default
    // VFS.
    v.szOsFile = std::max(static_cast<int>(sizeof(DescriptorFile)), base->szOsFile);
    v.mxPathname = base->mxPathname;
    v.zName = kDescriptorVfsName;
    v.pAppData = base;
    v.xOpen = descriptor_open;
    v.xDelete = descriptor_delete;
    v.xAccess = descriptor_access;
    v.xFullPathname = descriptor_full_pathname;
    v.xDlOpen = descriptor_dl_open;
    v.xDlError = descriptor_dl_error;
    v.xDlSym = descriptor_dl_sym;
    v.xDlClose = descriptor_dl_close;
    v.xRandomness = descriptor_randomness;
    v.xSleep = descriptor_sleep;
    v.xCurrentTime = descriptor_current_time;
    v.xGetLastError = descriptor_last_error;
    v.xCurrentTimeInt64 = descriptor_current_time_int64;
    // The 0 keeps the existing default VFS, so only connections that ask for this one by name use
    // it.
    registered = sqlite3_vfs_register(&v, 0) == SQLITE_OK;
  });
  return registered;
}

}  // namespace

std::string uri_path_text(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 8);
  for (const char ch : path) {
    // Unsigned, so that bytes from 0x80 up give valid indexes into `kHex`: 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

SqlResult<Connection> open_descriptor(int fd, std::string_view name) {
  if (fd < 0) return std::unexpected(SqlError{SQLITE_CANTOPEN, "no open file to read", false});
  if (!register_descriptor_vfs()) {
    return std::unexpected(SqlError{SQLITE_CANTOPEN, "cannot register the descriptor VFS", false});
  }
  // Checked here because escaping turns a NUL into "%00", which the NUL check in
  // `Connection::open` would not see.
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return std::unexpected(SqlError{SQLITE_MISUSE, "no usable name for the database", false});
  }
  // Escaping the name keeps its "?", "&" and "#" from adding or cutting off parameters. Descriptor
  // 7 with the name "/b/x y.db" gives "file:/b/x%20y.db?vfs=qm-descriptor&immutable=1&fd=7".
  const std::string uri = "file:" + uri_path_text(name) + "?vfs=" + kDescriptorVfsName + "&immutable=1&fd=" +
                          std::to_string(fd);
  return Connection::open(uri, kReadOnlyUri);
}

}  // namespace qm::db
