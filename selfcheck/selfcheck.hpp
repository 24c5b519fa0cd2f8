// The self-check's layer over the check runner: how a check is written and how it fails.
//
//   ZOL_SELFCHECK(adds_numbers) { ZOL_ASSERT_EQ(1 + 1, 2); }   // registers "tests::adds_numbers"
//
// Write each ZOL_SELFCHECK at the start of a line inside `namespace tests`: its registered name is
// then its C++ name, and its descriptor's source position points at the name.
#pragma once

#include <span>

#include <zol_runner/assert.hpp>
#include <zol_runner/check.hpp>

#define ZOL_SELFCHECK(name) ZOL_RUNNER_DEFINE_CHECK(ZOL_SELFCHECK, "tests::" #name, name)

namespace selfcheck {

// The check table: every check of the self-check, in ascending byte order of name.
[[nodiscard]] std::span<const zol_runner::CheckDescriptor* const> check_table() noexcept;

// Hands the check table to the runner. Returns when every selected check passed.
void selfcheck_main();

}  // namespace selfcheck
