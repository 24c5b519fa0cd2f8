// The table of the checks linked into a program (checks.hpp): put in order and refused, before the
// run, when two checks share a name.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <zol_runner/check.hpp>

namespace zol_runner::detail {

// `linked` in ascending byte order of name, without the null entries a compiler's padding would
// leave. Checks that come in order of name, or in the reverse of it (as g++ emits one file's checks
// when it optimises), cost a comparison each; any other order, a sort of numbers drawn from their
// names, without comparing texts.
[[nodiscard]] std::vector<const CheckDescriptor*> in_name_order(
    std::span<const CheckDescriptor* const> linked);

// The first two checks of one name in `ordered` (ordered by name), the one written first in
// source order (by file, then line) first; nothing when every name is unique.
[[nodiscard]] std::optional<std::pair<const CheckDescriptor*, const CheckDescriptor*>>
first_same_name(std::span<const CheckDescriptor* const> ordered);

}  // namespace zol_runner::detail
