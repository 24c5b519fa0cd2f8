// Writing a whole text to a file descriptor, however the OS cuts the writes.
//
//   if (const int error = zol_system::write_all(fd, text); error != 0) {
//     say_why(std::strerror(error));
//   }
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace zol_system {

// Writes all of `text` to `fd`, going on after a partial write or an interruption (EINTR).
// Returns 0, or the errno of the failure. Calls `before()` before each write(2) and `after(done)`,
// with how many bytes are out, after it. Async-signal-safe when they are.
template <class Before, class After>
[[nodiscard]] int write_all(int fd, std::string_view text, Before before, After after) noexcept {
  std::size_t done = 0;
  while (done < text.size()) {
    before();
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    const int error = errno;
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    }
    after(done);
    if (written < 0 && error == EINTR) {
      continue;
    }
    if (written < 0) {
      return error;
    }
    if (written == 0) {
      return EIO;  // nothing taken and no reason given: trying again would only spin
    }
  }
  return 0;
}

// `write_all` with nothing before or after each write(2).
[[nodiscard]] inline int write_all(int fd, std::string_view text) noexcept {
  return write_all(
      fd, text, [] {}, [](std::size_t) {});
}

}  // namespace zol_system
