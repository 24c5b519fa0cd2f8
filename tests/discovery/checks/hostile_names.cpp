// Checks named with what CMake, CTest, JSON and shells read as syntax. Every check passes but two,
// one failing on purpose and one whose name is not UTF-8, and one is ignored: test_discovery.py
// expects exactly these names.
#include <zol_runner/assert.hpp>
#include <zol_runner/check.hpp>
#include <zol_runner/runner.hpp>

#define HOSTILE_CHECK(function, name) ZOL_RUNNER_DEFINE_CHECK(HOSTILE_CHECK, name, function)

HOSTILE_CHECK(semicolon, "semi;colon") {}
HOSTILE_CHECK(brackets, "[brackets] open [ close ]") {}
HOSTILE_CHECK(bracket_end, "]==] and [==[") {}
HOSTILE_CHECK(dollar, "dollar $HOME $") {}
HOSTILE_CHECK(variable, "${x} $ENV{HOME} @x@") {}
HOSTILE_CHECK(quotes, "quotes \"double\" 'single'") {}
HOSTILE_CHECK(spaces, "  spaces  around  ") {}
HOSTILE_CHECK(backslashes, "back\\slash \\; \\n \\\" \\") {}
HOSTILE_CHECK(non_ascii, "non-ASCII: tête-à-tête ✓ 😀") {}
HOSTILE_CHECK(dash, "--list") {}
HOSTILE_CHECK(prefix, "prefix") {}
HOSTILE_CHECK(prefix_and_more, "prefix and more") {}
HOSTILE_CHECK(fails, "fails; on [purpose] $x") { ZOL_ASSERT(false); }
// Listed as "not UTF-8: U+FFFD", a name that selects no check: its test fails, never passes.
HOSTILE_CHECK(not_utf8, "not UTF-8: \xFF") {}
HOSTILE_CHECK(needs_a_board, "ignored ]=] ${y}") { ZOL_ASSERT(false); }

namespace {

constexpr zol_runner::CheckDescriptor ignored(zol_runner::CheckDescriptor check) {
  check.ignored = true;
  check.ignore_message = "needs a board";
  return check;
}
constexpr zol_runner::CheckDescriptor NEEDS_A_BOARD = ignored(needs_a_board_check);

constexpr const zol_runner::CheckDescriptor* CHECKS[] = {
    &semicolon_check, &brackets_check,        &bracket_end_check, &dollar_check,    &variable_check,
    &quotes_check,    &spaces_check,          &backslashes_check, &non_ascii_check, &dash_check,
    &prefix_check,    &prefix_and_more_check, &fails_check,       &not_utf8_check,  &NEEDS_A_BOARD,
};

void checks_main() { zol_runner::run_static(CHECKS); }

}  // namespace

int main(int argc, char** argv) { return zol_runner::start(argc, argv, &checks_main); }
