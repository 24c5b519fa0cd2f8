#include <zol_runner/assert.hpp>

namespace zol_runner {

// Out of line so that every assertion site stays small; the throw is the one way a check fails.
void fail(std::string message, std::source_location where) {
  throw AssertionFailure(std::move(message), where);
}

}  // namespace zol_runner
