/*
 * Creates and removes a file by name through POSIX calls, handing a failed call's errno back as
 * text.
 */
#include "marker_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <zol_system/descriptor.hpp>

namespace zol_runner::detail {

std::expected<void, std::string> create_marker_file(std::string_view path) {
  const std::string name(path);
  zol_system::Descriptor file;
  do {
    // A signal can interrupt open with EINTR, so the call is repeated until it succeeds or fails
    // for another reason.
    file.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
  } while (!file.valid() && errno == EINTR);
  if (!file.valid()) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

std::expected<void, std::string> remove_marker_file(std::string_view path) {
  if (::unlink(std::string(path).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

}  // namespace zol_runner::detail
