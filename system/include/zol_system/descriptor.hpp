// An owned file descriptor: closed when it goes, moved but never copied.
//
//   zol_system::Descriptor file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!file.valid()) return errno;
//   ::read(file.get(), buffer, size);
//   return file.close();   // 0, or the errno that closing gave
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zol_system {

class Descriptor {
 public:
  // Holds nothing.
  Descriptor() noexcept = default;
  // Takes over `fd`; a negative one (a failed open) is held as nothing.
  explicit Descriptor(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}

  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  // Closes what this one held and takes over what `other` held.
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  // The descriptor held, or -1.
  [[nodiscard]] int get() const noexcept { return fd_; }
  // True while one is held.
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it; -1 when none was held.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and takes over `fd` (none by default).
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd < 0 ? -1 : fd;
  }

  // Closes the descriptor held now: 0, or the errno of the failure, which some file systems give
  // only here for a write that failed. Holds nothing afterwards, whatever the outcome: a descriptor
  // that failed to close is gone all the same. 0 when none was held.
  [[nodiscard]] int close() noexcept {
    if (fd_ < 0) {
      return 0;
    }
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace zol_system
