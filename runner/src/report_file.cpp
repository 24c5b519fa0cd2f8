#include "report_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <zol_system/output_file.hpp>
#include <zol_system/signals_blocked.hpp>

namespace zol_runner::detail {
namespace {

using Written = std::expected<void, std::string>;

Written failure(const zol_system::SystemError& error) {
  return std::unexpected(std::string(std::strerror(error.number)));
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
  // Held until the temporary is in place or gone: a signal that would end the run meanwhile (a
  // second interrupt, a SIGQUIT) is taken then, and leaves no temporary behind.
  std::optional<zol_system::SignalsBlocked> held(std::in_place, zol_system::ending_signals());
  auto file = zol_system::OutputFile::open(path);
  if (!file) {
    return failure(file.error());
  }
  if (!file->replacing()) {
    held.reset();  // written in place, to a reader that may take its time
  }
  if (auto wrote = file->write(contents); !wrote) {
    return failure(wrote.error());
  }
  if (auto kept = file->commit(); !kept) {
    return failure(kept.error());
  }
  return {};
}

}  // namespace zol_runner::detail
