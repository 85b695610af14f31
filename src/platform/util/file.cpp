/*
 * Reads a file into a string under a byte limit and turns failed system calls into error chains.
 * The limit is tested twice: once against the size fstat reports, before anything is read, and
 * again before each block is appended. The descriptor is closed on every return path by a scoped
 * owner, and errno is turned into text before that close can change it.
 */
#include "util/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace brevik {
namespace {

// The system's error as the leaf of a chain, under "<step> <path>".
Error systemError(int err, std::string_view step, const std::string& path) {
  ErrorKind kind = err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io;
  return Error(errnoText(err, ErrnoCase::AsIs), kind).wrap(fmt::format("{} {}", step, path));
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::string errnoText(int err, ErrnoCase letterCase) {
  char buf[256];
  // The GNU strerror_r: thread-safe, returns either buf or a static text.
  std::string s = ::strerror_r(err, buf, sizeof buf);
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
  // and char may be signed.
  if (letterCase == ErrnoCase::Lower && !s.empty())
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes, FileType accept) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError(errno, "open", path));
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(systemError(errno, "stat", path));
  if (accept == FileType::Regular && !S_ISREG(st.st_mode))
    return fail(Error("not a regular file", ErrorKind::Invalid).wrap(path));
  auto tooLarge = [&] {
    return fail(
        Error::withCause(fmt::format("{}: the file is larger than {} bytes", path, maxBytes),
                         Error::of(kFileTooLarge, ErrorKind::Invalid)));
  };
  // Only a regular file's st_size is used as its length. With maxBytes 10, a file of 10 bytes
  // passes and one of 11 is refused unread.
  if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > maxBytes) return tooLarge();
  std::string content;
  if (S_ISREG(st.st_mode)) content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so nothing is lost by trying again.
      if (errno == EINTR) continue;
      return fail(systemError(errno, "read", path));
    }
    if (n == 0) break;
    // A file that grows while it is read, or a pipe, is held to the same limit.
    if (content.size() + static_cast<std::size_t>(n) > maxBytes) return tooLarge();
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace brevik
