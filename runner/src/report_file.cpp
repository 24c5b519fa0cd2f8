#include "report_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "sink.hpp"

namespace zol_runner::detail {
namespace {

using Written = std::expected<void, std::string>;

Written failure(int error) { return std::unexpected(std::string(std::strerror(error))); }

// An open file descriptor, closed when it goes unless `close` came first.
class File {
 public:
  explicit File(int fd) noexcept : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] int get() const noexcept { return fd_; }

  // 0, or the errno of the failure: a file system may report a failed write only here.
  [[nodiscard]] int close() noexcept {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// `fd` moved above the numbers of the standard streams. When one of them is closed, a file opened
// now takes its number, and whatever is written to that stream would go into the file.
int above_standard_streams(int fd) noexcept {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// Blocks SIGINT, SIGTERM and SIGHUP on this thread while it lives, so that an interrupt cannot end
// the process between creating a temporary file and renaming or removing it. A signal that comes
// meanwhile is taken when it goes.
class InterruptsHeld {
 public:
  InterruptsHeld() noexcept {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      sigaddset(&held, signal);
    }
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t previous_{};
};

// What `path` names once the symbolic links at its end are followed: `path` itself when it is no
// link, or names nothing (the file to create), or cannot be looked at (opening it will say why).
std::expected<std::string, int> final_target(std::string path) {
  constexpr int MOST_LINKS = 40;  // as many as the kernel follows
  for (int links = 0; links < MOST_LINKS; ++links) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return path;
    }
    std::string target(256, '\0');
    while (true) {
      const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
      if (length < 0) {
        return std::unexpected(errno);
      }
      if (static_cast<std::size_t>(length) < target.size()) {
        target.resize(static_cast<std::size_t>(length));
        break;
      }
      target.resize(target.size() * 2);  // perhaps cut short: read it again with more room
    }
    const std::size_t slash = path.rfind('/');
    if (target.starts_with('/') || slash == std::string::npos) {
      path = std::move(target);
    } else {
      path.resize(slash + 1);
      path += target;
    }
  }
  return std::unexpected(ELOOP);
}

// Sixteen hexadecimal digits that another run choosing a name at the same moment will not choose.
std::string random_digits() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // No randomness yet, early in a boot: the process and the clock still tell runs apart, and the
    // exclusive creation catches what they do not.
    bits = (static_cast<std::uint64_t>(::getpid()) << 32U) ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text(16, '0');
  for (char& digit : text) {
    digit = digits[bits & 0xFU];
    bits >>= 4U;
  }
  return text;
}

// Replaces the regular file `path` finally names (or creates it) through a temporary file.
Written replace(std::string_view path, std::string_view contents) {
  const auto target = final_target(std::string(path));
  if (!target) {
    return failure(target.error());
  }
  const std::size_t slash = target->rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target->substr(0, slash + 1);
  // Cut so that the temporary's name stays within what a file system allows.
  const std::string stem = target->substr(slash == std::string::npos ? 0 : slash + 1, 100);

  const InterruptsHeld held;
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = folder;
    temporary += '.';
    temporary += stem;
    temporary += '.';
    temporary += random_digits();
    temporary += ".tmp";
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      return failure(errno);
    }
  }
  if (fd < 0) {
    return failure(EEXIST);
  }
  File file(above_standard_streams(fd));
  int error = file.get() < 0 ? errno : write_all(file.get(), contents);
  if (error == 0) {
    error = file.close();
  }
  if (error == 0 && ::rename(temporary.c_str(), target->c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failure(error);
  }
  return {};
}

// Writes into what `path` names as it is: a device, a FIFO, a terminal.
Written write_in_place(std::string_view path, std::string_view contents) {
  File file(
      above_standard_streams(::open(std::string(path).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)));
  if (file.get() < 0) {
    return failure(errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode)) {
    // Replaced by a regular file since it was looked at: writing into that would leave the old
    // contents past the end of the report.
    return replace(path, contents);
  }
  if (const int error = write_all(file.get(), contents); error != 0) {
    return failure(error);
  }
  if (const int error = file.close(); error != 0) {
    return failure(error);
  }
  return {};
}

}  // namespace

std::optional<std::string> refuse_report_file(std::string_view path, int report_fd) {
  struct stat out {};
  struct stat file {};
  if (::fstat(report_fd, &out) == 0 && S_ISREG(out.st_mode) &&
      ::stat(std::string(path).c_str(), &file) == 0 && out.st_dev == file.st_dev &&
      out.st_ino == file.st_ino) {
    return "it is the file that standard output goes to";
  }
  return std::nullopt;
}

Written write_report_file(std::string_view path, std::string_view contents) {
  struct stat info {};
  if (::stat(std::string(path).c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      return write_in_place(path, contents);
    }
  } else if (errno != ENOENT) {
    return failure(errno);
  }
  return replace(path, contents);
}

}  // namespace zol_runner::detail
