// The table of the checks linked into a program (checks.hpp): put in order and refused, before the
// run, when two checks share a name.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <zol_runner/check.hpp>

namespace zol_runner::detail {

// `linked` in ascending byte order of name. The linker leaves them in runs, an object file's
// checks in the order they are written or the reverse of it (g++ emits them reversed when it
// optimises), so the runs are taken as they are and merged: for a program of a few source files,
// ordering costs about a comparison per check.
[[nodiscard]] std::vector<const CheckDescriptor*> in_name_order(
    std::span<const CheckDescriptor* const> linked);

// The first two checks of one name in `ordered` (ordered by name), the one written first in
// source order (by file, then line) first; nothing when every name is unique.
[[nodiscard]] std::optional<std::pair<const CheckDescriptor*, const CheckDescriptor*>>
first_same_name(std::span<const CheckDescriptor* const> ordered);

}  // namespace zol_runner::detail
