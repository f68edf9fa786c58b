#include "transfer/upload_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "sys/os_error.h"

namespace qm::transfer {

std::expected<OpenedFile, OpenFailure> open_for_upload(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    return std::unexpected(OpenFailure{err == ENOENT || err == ENOTDIR, sys::OsError::posix(err).text});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenFailure{false, sys::OsError::posix(errno).text});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{false, "not a regular file"});
  // Reads use pread on a regular file, which never blocks; the flag only guarded the open.
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<CheckedFile, OpenFailure> check_for_upload(const std::string& path) {
  auto opened = open_for_upload(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return CheckedFile{path, opened->size, opened->device, opened->inode};
}

std::expected<OpenedFile, OpenFailure> reopen_for_upload(const CheckedFile& file) {
  auto opened = open_for_upload(file.path);
  if (!opened) return opened;
  if (opened->device != file.device || opened->inode != file.inode) {
    return std::unexpected(OpenFailure{false, "the file was replaced after it was checked"});
  }
  return opened;
}

}  // namespace qm::transfer
