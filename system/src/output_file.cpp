#include <zol_system/output_file.hpp>

#include <zol_system/signals_blocked.hpp>
#include <zol_system/write_all.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <utility>

namespace zol_system {
namespace {

// The temporary that a signal must remove: the one global, as a handler has no other way to find
// it. A file claims the slot, fills it in and arms it once the temporary exists; it disarms it
// before the temporary is renamed or removed. Each change is made with the ending signals blocked,
// so that a handler never sees a slot and a file system that disagree.
struct PendingTemporary {
  enum : int { FREE, CLAIMED, ARMED };
  std::atomic<int> state{FREE};
  int directory = -1;
  std::array<char, NAME_MAX + 1> name{};
};
static_assert(std::atomic<int>::is_always_lock_free, "read by a signal handler");
PendingTemporary pending;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

extern "C" void remove_temporary_and_end(int signal) {
  if (pending.state.load() == PendingTemporary::ARMED) {
    ::unlinkat(pending.directory, pending.name.data(), 0);
  }
  // The signal stays blocked while its handler runs; with the default action back, it ends the
  // process as soon as the handler returns, with the status that says which signal it was.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

std::unexpected<SystemError> failure(zol_text::StaticText operation, int number = errno) {
  return std::unexpected(SystemError{.operation = operation, .number = number});
}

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

// The descriptor N of "/dev/fd/N" or "/proc/self/fd/N", or -1.
int descriptor_path(std::string_view path) noexcept {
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
// none yet) to replace, by its directory and its name there.
struct Destination {
  bool in_place = false;
  std::string path;       // in place: what to open
  std::string directory;  // to replace: the directory ...
  std::string name;       // ... and the name in it
};

Destination written_in_place(std::string path) {
  return {.in_place = true, .path = std::move(path), .directory = {}, .name = {}};
}

Destination replaced(std::string path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {.in_place = false, .path = {}, .directory = ".", .name = std::move(path)};
  }
  return {.in_place = false,
          .path = {},
          .directory = slash == 0 ? "/" : path.substr(0, slash),
          .name = path.substr(slash + 1)};
}

std::expected<Destination, SystemError> resolve(std::string path) {
  if (path.empty()) {
    return failure("open output", ENOENT);
  }
  // As many links as the kernel follows in one path before it gives up with ELOOP.
  constexpr int MOST_LINKS = 40;
  for (int links = 0;; ++links) {
    // The files under /proc and /dev/fd are the kernel's: its descriptor links name open files,
    // not paths a file can be renamed over.
    if (path.starts_with("/proc/") || path.starts_with("/dev/fd/")) {
      return written_in_place(std::move(path));
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) {
        return replaced(std::move(path));  // a new file; a missing directory shows when opened
      }
      return failure("inspect output");
    }
    if (S_ISLNK(status.st_mode)) {
      if (links == MOST_LINKS) {
        return failure("follow output symlink", ELOOP);
      }
      std::string target(PATH_MAX, '\0');
      const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
      if (length < 0) {
        return failure("follow output symlink");
      }
      target.resize(static_cast<std::size_t>(length));
      if (!target.starts_with('/')) {
        target.insert(0, replaced(path).directory + '/');
      }
      path = std::move(target);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      return failure("open output", EISDIR);
    }
    if (S_ISREG(status.st_mode)) {
      return replaced(std::move(path));
    }
    return written_in_place(std::move(path));
  }
}

// The rights of `old`, the file being replaced, given to the temporary `fd`: its owner and group
// where the process may give them (a process that is not privileged may keep only its own user
// and a group it belongs to), then its mode. A group that cannot be kept leaves the group's
// rights no wider than the others', and the set-user-ID and set-group-ID bits go with an owner or
// a group not kept, as cp -p has it: neither may pass to a user or group the old file did not
// name. 0, or the errno of the mode's change.
int keep_rights(int fd, const struct stat& old) noexcept {
  struct stat made {};
  if (::fstat(fd, &made) != 0) {
    return errno;
  }
  bool owner_kept = made.st_uid == old.st_uid;
  bool group_kept = made.st_gid == old.st_gid;
  if (!owner_kept || !group_kept) {
    if (::fchown(fd, old.st_uid, old.st_gid) == 0) {
      owner_kept = group_kept = true;
    } else if (!group_kept && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) {
      group_kept = true;
    }
  }
  mode_t mode = old.st_mode & 07777;
  if (!owner_kept) {
    mode &= ~static_cast<mode_t>(S_ISUID);
  }
  if (!group_kept) {
    mode &= ~static_cast<mode_t>(S_ISGID | (S_IRWXG & ~((mode & S_IRWXO) << 3U)));
  }
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

// A name for a temporary beside `name`, unique with 64 random bits (or, should the kernel have
// none to give yet, early in a boot, the process, the clock and the attempt: the exclusive
// creation catches what they do not tell apart), short enough for any file system's name limit.
std::string temporary_name(std::string_view name, int attempt) {
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    random = (static_cast<std::uint64_t>(::getpid()) << 32U) ^
             static_cast<std::uint64_t>(
                 std::chrono::steady_clock::now().time_since_epoch().count()) ^
             static_cast<std::uint64_t>(attempt);
  }
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string temporary = ".";
  temporary += name.substr(0, 200);
  temporary += ".tmp-";
  for (int digit = 0; digit < 16; ++digit) {
    temporary += DIGITS[random & 0xFU];
    random >>= 4U;
  }
  return temporary;
}

// Opens what `path` names, to be written in place; nothing when it is a regular file now, put
// there since it was looked at: writing into that would leave its old contents past the end of
// the output.
std::expected<Descriptor, SystemError> open_in_place(const std::string& path) {
  // A descriptor is shared rather than opened again, so that its offset and append mode hold.
  const int shared = descriptor_path(path);
  Descriptor opened(shared >= 0 ? ::fcntl(shared, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)
                                : above_standard_streams(
                                      ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY)));
  if (!opened.valid()) {
    return failure("open output");
  }
  struct stat status {};
  if (shared < 0 && ::fstat(opened.get(), &status) == 0 && S_ISREG(status.st_mode)) {
    return Descriptor();
  }
  return opened;
}

// A temporary file created beside `target` in `directory`, with the rights of `old`, the file it
// is to replace, if any.
struct Temporary {
  Descriptor file;
  std::string name;
};

std::expected<Temporary, SystemError> create_temporary(int directory, std::string_view target,
                                                       const struct stat* old) {
  for (int attempt = 0;; ++attempt) {
    std::string name = temporary_name(target, attempt);
    // Only its owner may open one that replaces a file until it has that file's rights.
    const int created =
        ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 old != nullptr ? 0600 : 0666);
    if (created < 0) {
      if (errno != EEXIST || attempt == 100) {
        return failure("create temporary output");
      }
      continue;
    }
    Descriptor file(above_standard_streams(created));
    const int error = !file.valid()    ? errno
                      : old != nullptr ? keep_rights(file.get(), *old)
                                       : 0;
    if (error != 0) {
      ::unlinkat(directory, name.c_str(), 0);
      return failure("create temporary output", error);
    }
    return Temporary{.file = std::move(file), .name = std::move(name)};
  }
}

// Makes the temporary `name` in `directory` the one a signal removes, unless another one is;
// whether it is.
bool claim_pending(int directory, const std::string& name) noexcept {
  int free = PendingTemporary::FREE;
  if (!pending.state.compare_exchange_strong(free, PendingTemporary::CLAIMED)) {
    return false;
  }
  pending.directory = directory;
  std::memcpy(pending.name.data(), name.c_str(), name.size() + 1);
  pending.state.store(PendingTemporary::ARMED);
  return true;
}

}  // namespace

std::expected<OutputFile, SystemError> OutputFile::open(std::string_view path) {
  auto destination = resolve(std::string(path));
  if (!destination) {
    return std::unexpected(destination.error());
  }
  OutputFile file;
  if (destination->in_place) {
    auto opened = open_in_place(destination->path);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    if (opened->valid()) {
      file.owned_ = std::move(*opened);
      file.fd_ = file.owned_.get();
      return file;
    }
    destination = replaced(std::move(destination->path));
  }
  if (destination->name.empty()) {
    return failure("open output", EISDIR);
  }
  // Opened only to name the directory, which needs no right to read it.
  file.directory_.reset(above_standard_streams(
      ::open(destination->directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
  if (!file.directory_.valid()) {
    return failure("open output directory");
  }
  file.target_ = std::move(destination->name);
  // A file there already is replaced only by a process that may write it, as writing it in place
  // would need, and keeps its rights. A new one gets 0666 under the umask.
  struct stat old {};
  const bool replacing_one = ::fstatat(file.directory_.get(), file.target_.c_str(), &old,
                                       AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISREG(old.st_mode);
  if (replacing_one &&
      ::faccessat(file.directory_.get(), file.target_.c_str(), W_OK, AT_EACCESS) != 0 &&
      errno != ENOENT) {
    return failure("open output");
  }
  const SignalsBlocked held(ending_signals());
  auto temporary =
      create_temporary(file.directory_.get(), file.target_, replacing_one ? &old : nullptr);
  if (!temporary) {
    return std::unexpected(temporary.error());
  }
  file.owned_ = std::move(temporary->file);
  file.fd_ = file.owned_.get();
  file.temporary_ = std::move(temporary->name);
  file.registered_ = claim_pending(file.directory_.get(), file.temporary_);
  return file;
}

OutputFile OutputFile::borrowing(int fd) noexcept {
  OutputFile file;
  file.fd_ = fd;
  return file;
}

std::expected<void, SystemError> OutputFile::write(std::string_view bytes) const {
  if (const int error = write_all(fd_, bytes); error != 0) {
    return failure("write output", error);
  }
  return {};
}

std::expected<void, SystemError> OutputFile::commit() {
  if (temporary_.empty()) {
    if (const int error = owned_.close(); error != 0) {
      return failure("close output", error);
    }
    return {};
  }
  if (::fsync(fd_) != 0) {
    return failure("sync output");
  }
  fd_ = -1;
  if (const int error = owned_.close(); error != 0) {
    return failure("close output", error);
  }
  const SignalsBlocked held(ending_signals());
  if (::renameat(directory_.get(), temporary_.c_str(), directory_.get(), target_.c_str()) != 0) {
    return failure("replace output");
  }
  temporary_.clear();
  if (std::exchange(registered_, false)) {
    pending.state.store(PendingTemporary::FREE);
  }
  return {};
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(std::move(other.owned_)),
      directory_(std::move(other.directory_)),
      temporary_(std::exchange(other.temporary_, {})),
      target_(std::exchange(other.target_, {})),
      registered_(std::exchange(other.registered_, false)) {}

OutputFile::~OutputFile() {
  owned_.reset();
  if (!temporary_.empty()) {
    const SignalsBlocked held(ending_signals());
    if (registered_) {
      pending.state.store(PendingTemporary::FREE);
    }
    ::unlinkat(directory_.get(), temporary_.c_str(), 0);
  }
}

void remove_temporary_on_signals() noexcept {
  struct sigaction action {};
  action.sa_handler = &remove_temporary_and_end;
  // One handler at a time: a second signal waits until the first has ended the process.
  action.sa_mask = ending_signals();
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    struct sigaction inherited {};
    if (sigismember(&action.sa_mask, signal) == 1 && sigaction(signal, nullptr, &inherited) == 0 &&
        inherited.sa_handler == SIG_DFL && (inherited.sa_flags & SA_SIGINFO) == 0) {
      sigaction(signal, &action, nullptr);
    }
  }
}

}  // namespace zol_system
