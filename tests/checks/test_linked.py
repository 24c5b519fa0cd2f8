"""Programs of linked checks (ZOL_CHECK and the others) with the runner's main, run as a user would:
every check is there, in ascending byte order of name whatever the link order, with its verdict
and its place; two checks of one name, or none at all, refuse the program's start; and nothing of
the checks runs before main."""

import json
import os
import pathlib
import re
import subprocess
import unittest

from support import FAILED, program, run

FIXTURE = program("ZOL_LINKED_FIXTURE")
FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"

# Every check of linked_first.cpp, linked_second.cpp and linked_library.cpp, with its verdict.
VERDICTS = {
    "each::code/memory_error": "ok",
    "each::code/none": "ok",
    "each::code/too_wide": "failed",
    "each::square/0": "ok",
    "each::square/1": "ok",
    "each::square/2": "failed",
    "each::square/3": "ok",
    "library::is_linked_whole": "ok",
    "linked::aborts": "ok",
    "linked::aborts_after_a_failed_expectation": "failed",
    "linked::aborts_otherwise": "failed",
    "linked::expects_twice": "failed",
    "linked::fails": "failed",
    "linked::ignored": "ignored",
    "linked::passes": "ok",
    "with::board": "ok",
}


def line_of(source, text):
    """The number of the line of `source` (in fixtures/) that holds `text`."""
    lines = (FIXTURES / source).read_text(encoding="utf-8").splitlines()
    return next(number for number, line in enumerate(lines, 1) if text in line)


def listed(path, *arguments):
    done = run(path, "--list", "--format", "json", *arguments)
    assert done.status == 0, done.err
    return [json.loads(line) for line in done.out.splitlines()][:-1]


class LinkedChecks(unittest.TestCase):
    def test_every_check_is_listed_by_name_in_byte_order_with_its_place(self):
        checks = listed(FIXTURE)
        self.assertEqual([check["name"] for check in checks], list(VERDICTS))
        places = {check["name"]: (check["source_file"], check["source_line"]) for check in checks}
        for name, source, text in [
                ("linked::passes", "linked_first.cpp", '"linked::passes"'),
                ("linked::ignored", "linked_first.cpp", '"linked::ignored"'),
                ("each::square/2", "linked_second.cpp", '"each::square"'),
                ("with::board", "linked_second.cpp", '"with::board"'),
                ("library::is_linked_whole", "linked_library.cpp", '"library::is_linked_whole"')]:
            with self.subTest(name=name):
                self.assertEqual(places[name], (f"tests/checks/fixtures/{source}",
                                                line_of(source, text)))
        ignored = [check for check in checks if check["ignored"]]
        self.assertEqual([(c["name"], c["ignore_message"]) for c in ignored],
                         [("linked::ignored", "needs a board")])

    def test_each_check_ends_with_its_verdict(self):
        done = run(FIXTURE, "--format", "json")
        self.assertEqual(done.status, FAILED)
        events = [json.loads(line) for line in done.out.splitlines()]
        verdicts = {e["name"]: e["event"] for e in events
                    if e["type"] == "test" and e["event"] not in ("started",)}
        self.assertEqual(verdicts, VERDICTS)
        messages = {e["name"]: e["message"] for e in events
                if e["type"] == "test" and e["event"] == "failed"}
        first = "tests/checks/fixtures/linked_first.cpp"
        self.assertEqual(
            messages["linked::expects_twice"],
            f"failed at {first}:{line_of('linked_first.cpp', 'ZOL_EXPECT_EQ(1, 2)')}:\n"
            "assertion `left == right` failed\n  left: 1\n right: 2\n"
            f"failed at {first}:{line_of('linked_first.cpp', 'ZOL_EXPECT_LT(3, 2)')}:\n"
            "assertion `left < right` failed\n  left: 3\n right: 2")
        # Aborting as expected does not make up for a failed expectation before it.
        self.assertRegex(messages["linked::aborts_after_a_failed_expectation"],
                         r"^failed at .*\nassertion failed: 1 > 2\nfailed at .*\n"
                         r"assertion `left == right` failed")
        self.assertIn("the check aborted, but not with the expected message",
                      messages["linked::aborts_otherwise"])

    def test_a_check_of_a_table_is_selected_by_its_own_name(self):
        done = run(FIXTURE, "--exact", "each::square/1")
        self.assertEqual(done.status, 0, done.out)
        self.assertEqual(done.verdicts(), {"each::square/1": "ok"})

    def test_the_shards_cut_the_ordered_checks(self):
        shards = [[c["name"] for c in listed(FIXTURE, "--partition", f"count:{k}/3")]
                  for k in (1, 2, 3)]
        names = list(VERDICTS)
        self.assertEqual(shards, [names[0::3], names[1::3], names[2::3]])

    def test_nothing_of_the_checks_runs_before_main(self):
        symbols = subprocess.run([os.environ["ZOL_NM"], FIXTURE], capture_output=True,
                                 encoding="utf-8", check=True).stdout
        # Not vacuous: the checks' own symbols are there to be seen.
        self.assertIn("zol_check_", symbols)
        self.assertEqual(re.findall(r"\S*_GLOBAL__sub_I_\S*", symbols), [])


class Refusals(unittest.TestCase):
    def test_two_checks_of_one_name_refuse_the_start_naming_both_places(self):
        first = line_of("linked_first.cpp", '"linked::passes"')
        second = line_of("same_name.cpp", '"linked::passes"')
        for arguments in [[], ["--list"], ["--exact", "each::code/none"]]:
            with self.subTest(arguments=arguments):
                done = run(program("ZOL_SAME_NAME_FIXTURE"), *arguments)
                self.assertEqual(done.status, FAILED)
                self.assertEqual(done.out, "")
                self.assertEqual(done.err,
                                 'same_name_fixture: two checks are named "linked::passes": '
                                 f"tests/checks/fixtures/linked_first.cpp:{first} and "
                                 f"tests/checks/fixtures/same_name.cpp:{second}\n")

    def test_a_program_without_checks_refuses_to_start(self):
        done = run(program("ZOL_NO_CHECKS_FIXTURE"), "--list")
        self.assertEqual(done.status, FAILED)
        self.assertEqual(done.out, "")
        self.assertEqual(done.err, "no_checks_fixture: no check is linked into the program: a "
                                   "static library of checks must be linked whole\n")


if __name__ == "__main__":
    unittest.main()
