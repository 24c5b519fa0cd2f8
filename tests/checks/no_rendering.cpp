// Must not compile: a value with no rendering in a failure message.
#include <zol_runner/assert.hpp>

namespace {

struct Opaque {
  int value = 0;
  friend bool operator==(const Opaque&, const Opaque&) = default;
};

}  // namespace

void compare() { ZOL_ASSERT_EQ(Opaque{}, Opaque{}); }
