#include "files.hpp"

#include <zol_platform/errors.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <utility>

namespace zol_tile {
namespace {

using zol_platform::OsError;

constexpr int REMOVING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary output file that a signal must remove: the one global, as a handler has no other
// way to find it. `armed` is set only once the file exists and cleared before it is renamed or
// removed, with the signals blocked around each change.
struct PendingTemporary {
  volatile std::sig_atomic_t armed = 0;
  int directory = -1;
  char name[256] = {};
};
PendingTemporary pending;

extern "C" void remove_temporary_and_die(int signal) {
  if (pending.armed != 0) {
    ::unlinkat(pending.directory, pending.name, 0);
  }
  // The signal stays blocked while its handler runs; with the default action back, it ends the
  // process as soon as the handler returns, with the status that says which signal it was.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Blocks the removing signals for as long as it lives, so that the pending temporary and the file
// system change together.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : REMOVING_SIGNALS) {
      sigaddset(&set, signal);
    }
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
};

std::unexpected<DriverError> os_failure(zol_text::StaticText operation, int number = errno) {
  return std::unexpected(DriverError::io(operation, OsError(number)));
}

// The descriptor N of "/dev/fd/N" or "/proc/self/fd/N", or -1.
int descriptor_path(std::string_view path) {
  for (const std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (path.starts_with(prefix)) {
      const std::string_view digits = path.substr(prefix.size());
      int fd = -1;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
      return error == std::errc() && end == digits.data() + digits.size() ? fd : -1;
    }
  }
  return -1;
}

// Where an output path leads, symlinks followed: a file to write in place, or a regular file (or
// none yet) to replace, by its directory and name.
struct Destination {
  bool in_place = false;
  std::string path;       // in place: what to open
  std::string directory;  // to replace: the directory ...
  std::string name;       // ... and the name in it
};

Destination in_place(const std::string& path) {
  return {.in_place = true, .path = path, .directory = {}, .name = {}};
}

Destination replacing(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {.in_place = false, .path = path, .directory = ".", .name = path};
  }
  return {.in_place = false,
          .path = path,
          .directory = slash == 0 ? "/" : path.substr(0, slash),
          .name = path.substr(slash + 1)};
}

std::expected<Destination, DriverError> resolve(std::string path) {
  if (path.empty()) {
    return os_failure("open output", ENOENT);
  }
  // As many links as the kernel follows in one path before it gives up with ELOOP.
  constexpr int MOST_LINKS = 40;
  for (int links = 0;; ++links) {
    // The files under /proc and /dev/fd are the kernel's: its descriptor links name open files,
    // not paths a file can be renamed over.
    if (path.starts_with("/proc/") || path.starts_with("/dev/fd/")) {
      return in_place(path);
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) {
        return replacing(path);  // a new file; a missing directory shows when it is opened
      }
      return os_failure("inspect output");
    }
    if (S_ISLNK(status.st_mode)) {
      if (links == MOST_LINKS) {
        return os_failure("follow output symlink", ELOOP);
      }
      std::string target(PATH_MAX, '\0');
      const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
      if (length < 0) {
        return os_failure("follow output symlink");
      }
      target.resize(static_cast<std::size_t>(length));
      if (!target.starts_with('/')) {
        target.insert(0, replacing(path).directory + '/');
      }
      path = std::move(target);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      return os_failure("open output", EISDIR);
    }
    if (S_ISREG(status.st_mode)) {
      return replacing(path);
    }
    return in_place(path);
  }
}

// A name for a temporary beside `name`, unique with 64 random bits (or, should the kernel have
// none to give, the process id and the attempt), short enough for any file system's name limit.
std::string temporary_name(const std::string& name, int attempt) {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    random = static_cast<std::uint64_t>(::getpid()) << 32 | static_cast<std::uint32_t>(attempt);
  }
  constexpr char DIGITS[] = "0123456789abcdef";
  std::string suffix = ".tmp-";
  for (int i = 0; i < 16; ++i) {
    suffix += DIGITS[(random >> (4 * i)) & 0xFU];
  }
  return "." + name.substr(0, 200) + suffix;
}

}  // namespace

void prepare_signals() {
  struct sigaction action {};
  action.sa_handler = remove_temporary_and_die;
  sigemptyset(&action.sa_mask);
  for (const int signal : REMOVING_SIGNALS) {
    sigaddset(&action.sa_mask, signal);
  }
  for (const int signal : REMOVING_SIGNALS) {
    // A signal ignored from the start stays ignored, as under nohup or in a background job.
    struct sigaction inherited {};
    if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN) {
      sigaction(signal, &action, nullptr);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

std::expected<Input, DriverError> Input::open(const std::string& path) {
  if (path == "-") {
    return Input(STDIN_FILENO, false);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return os_failure("open input");
  }
  return Input(fd, true);
}

std::expected<std::size_t, DriverError> Input::fill(std::span<std::uint8_t> buffer) const {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(fd_, buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return os_failure("read input");
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

Input::Input(Input&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, false)) {}

Input::~Input() {
  if (owned_) {
    ::close(fd_);
  }
}

std::expected<Output, DriverError> Output::open(const std::string& path) {
  Output output;
  if (path == "-") {
    output.fd_ = STDOUT_FILENO;
    return output;
  }
  auto destination = resolve(path);
  if (!destination) {
    return std::unexpected(std::move(destination).error());
  }
  if (destination->in_place) {
    // A descriptor is shared rather than opened again, so that its offset and append mode hold.
    const int shared = descriptor_path(destination->path);
    output.fd_ = shared >= 0 ? ::fcntl(shared, F_DUPFD_CLOEXEC, 3)
                             : ::open(destination->path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (output.fd_ < 0) {
      return os_failure("open output");
    }
    output.owned_ = true;
    return output;
  }
  if (destination->name.empty()) {
    return os_failure("open output", EISDIR);
  }
  output.directory_ = ::open(destination->directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (output.directory_ < 0) {
    return os_failure("open output directory");
  }
  output.name_ = destination->name;
  const SignalsBlocked blocked;
  for (int attempt = 0;; ++attempt) {
    std::string name = temporary_name(output.name_, attempt);
    const int fd = ::openat(output.directory_, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      output.fd_ = fd;
      output.owned_ = true;
      output.temporary_ = std::move(name);
      break;
    }
    if (errno != EEXIST || attempt == 100) {
      return os_failure("create temporary output");
    }
  }
  pending.directory = output.directory_;
  std::memcpy(pending.name, output.temporary_.c_str(), output.temporary_.size() + 1);
  pending.armed = 1;
  return output;
}

std::expected<void, DriverError> Output::write(std::span<const std::uint8_t> bytes) const {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      return os_failure("write output");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

std::expected<void, DriverError> Output::commit() {
  if (temporary_.empty()) {
    return {};
  }
  if (::fsync(fd_) != 0) {
    return os_failure("sync output");
  }
  if (::close(std::exchange(fd_, -1)) != 0) {
    owned_ = false;
    return os_failure("close output");
  }
  owned_ = false;
  const SignalsBlocked blocked;
  if (::renameat(directory_, temporary_.c_str(), directory_, name_.c_str()) != 0) {
    return os_failure("replace output");
  }
  pending.armed = 0;
  temporary_.clear();
  return {};
}

Output::Output(Output&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)),
      directory_(std::exchange(other.directory_, -1)),
      temporary_(std::exchange(other.temporary_, {})),
      name_(std::move(other.name_)) {}

Output::~Output() {
  if (owned_) {
    ::close(fd_);
  }
  if (!temporary_.empty()) {
    const SignalsBlocked blocked;
    ::unlinkat(directory_, temporary_.c_str(), 0);
    pending.armed = 0;
  }
  if (directory_ >= 0) {
    ::close(directory_);
  }
}

std::expected<void, DriverError> TextOutput::add(std::string_view text) {
  constexpr std::size_t BLOCK = std::size_t{64} << 10;
  held_ += text;
  if (held_.size() < BLOCK) {
    return {};
  }
  return flush();
}

std::expected<void, DriverError> TextOutput::flush() {
  auto wrote =
      output_.write(std::span(reinterpret_cast<const std::uint8_t*>(held_.data()), held_.size()));
  held_.clear();
  return wrote;
}

}  // namespace zol_tile
