/*
 * Writes the contents to a temporary file beside the target, syncs and closes it, then renames it
 * over the target and syncs the folder. Each step runs only if the earlier ones succeeded, except
 * the close. The first failure is the one returned, after the temporary is unlinked.
 */
#ifndef _WIN32
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane {
namespace {

Error failure(const std::string& what, const std::string& path) {
  // Taken before the text is built, since the allocations and strerror may change errno.
  int code = errno;
  return Error(what + " " + path + ": " + std::strerror(code), std::error_code(code, std::generic_category()));
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened
// as a folder.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// write may take only part of the bytes, so the view shrinks by what was taken until it is empty.
// A call interrupted by a signal is repeated.
Status writeAll(int fd, std::string_view contents, const std::string& path) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("cannot write", path);
    contents.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view contents) {
  // One temporary name per process, so two programs writing one file never share a temporary.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failure("cannot create", temporary);

  Status written = writeAll(fd, contents, temporary);
  if (written && ::fsync(fd) != 0) written = failure("cannot sync", temporary);
  // The descriptor is closed on failure too, but a close error never replaces an earlier one.
  if (::close(fd) != 0 && written) written = failure("cannot close", temporary);
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = failure("cannot replace", path);
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // The rename itself is durable only once the folder's entry list is on disk.
  int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new contents already carry the final name here, so a failure to open or sync the folder is
  // not reported.
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return Status::Ok();
}

}  // namespace korvane
#endif
