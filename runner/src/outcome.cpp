/*
 * Puts a failed attempt into words for the report writers: a fixed word for its kind, and a text
 * with its place.
 */
#include "outcome.hpp"

#include <utility>

namespace zol_runner::detail {

std::string_view failure_kind_word(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::Assertion:
      return "assertion";
    case FailureKind::Exception:
      return "exception";
    case FailureKind::Timeout:
      return "timeout";
    case FailureKind::Crash:
      return "crash";
    case FailureKind::Interrupted:
      return "interrupted";
  }
  std::unreachable();
}

std::string Failure::text() const {
  // With no location the message stands alone, without the "failed at" line.
  return location.empty() ? message : "failed at " + location + ":\n" + message;
}

}  // namespace zol_runner::detail
