"""The check runner, run through a test-only check program with known passing and failing checks."""

import os
import tempfile
import unittest

from support import FAILED, program, run

FIXTURE = program("ZOL_RUNNER_FIXTURE")
MANY = program("ZOL_MANY_CHECKS_FIXTURE")

# The verdict of every fixture check, and the message under the heading of each failure.
VERDICTS = {
    "fixture::aborts_as_expected": "ok",
    "fixture::aborts_with_other_message": "FAILED",
    "fixture::does_not_abort": "FAILED",
    "fixture::fails_condition": "FAILED",
    "fixture::fails_condition_text": "FAILED",
    "fixture::fails_equality": "FAILED",
    "fixture::fails_through_catch": "FAILED",
    "fixture::fails_unwrap": "FAILED",
    "fixture::fails_with_odd_bytes": "FAILED",
    "fixture::ignored_check": "ignored",
    "fixture::ignored_with_message": "ignored, needs a board",
    "fixture::passes": "ok",
    "fixture::passes_after_failures": "ok",
    "fixture::returns_failure": "FAILED",
    "fixture::runs_on_a_thread_named_after_it": "ok",
    "fixture::throws_other": "FAILED",
    "fixture::throws_std_exception": "FAILED",
}
MESSAGES = {
    "fixture::aborts_with_other_message":
        "the check aborted, but not with the expected message\n"
        "  message: something else\n expected: tile",
    "fixture::does_not_abort": "the check did not abort as expected",
    "fixture::fails_condition": "assertion failed: frames > 1",
    "fixture::fails_condition_text": "assertion failed: frames.iter().all(|f| f.ok())",
    "fixture::fails_equality": "assertion `left == right` failed\n  left: 65\n right: 66",
    "fixture::fails_through_catch": "assertion failed: 1 + 1 == 3",
    "fixture::fails_unwrap": "called `Result::unwrap()` on an `Err` value: \"no tile\"",
    "fixture::fails_with_odd_bytes": "quote \" backslash \\ tab \t bell \x07 bad \udcff xml <&>'",
    "fixture::returns_failure": "bad reading",
    "fixture::throws_other": "the check threw an exception that is not a std::exception",
    "fixture::throws_std_exception": "device vanished",
}
# Assertion failures name the place of the failed assertion on the line before the message.
LOCATED = {name for name in MESSAGES if name.startswith("fixture::fails_")}


class Report(unittest.TestCase):
    def assert_full_report(self, result):
        self.assertEqual(result.status, FAILED, result.out + result.err)
        self.assertEqual(result.verdicts(), VERDICTS)
        for name, message in MESSAGES.items():
            with self.subTest(check=name):
                block = result.failure_block(name)
                if name in LOCATED:
                    where, block = block.split("\n", 1)
                    self.assertRegex(where, r"^failed at tests/fixtures/runner_fixture\.cpp:\d+:$")
                self.assertEqual(block, message)
        failed = sorted(n for n, v in VERDICTS.items() if v == "FAILED")
        self.assertIn("\nfailures:\n" + "".join(f"    {n}\n" for n in failed), result.out)
        self.assertIn(f"test result: FAILED. 4 passed; {len(failed)} failed; 2 ignored; "
                      "0 filtered out; finished in ", result.out)

    def test_every_failure_is_named_with_its_message_and_the_others_pass(self):
        self.assert_full_report(run(FIXTURE))

    def test_one_thread_gives_the_same_report(self):
        self.assert_full_report(run(FIXTURE, "--test-threads=1"))

    def test_refused_threads_run_the_checks_on_the_runners_thread(self):
        self.assert_full_report(run(FIXTURE, env={"FIXTURE_REFUSE_THREADS": "1"}))

    def test_only_failures_set_the_exit_status(self):
        result = run(FIXTURE, "passes", "aborts_as_expected")
        self.assertEqual(result.status, 0)
        self.assertEqual(set(result.verdicts().values()), {"ok"})
        self.assertIn("3 passed; 0 failed; 0 ignored; 14 filtered out;", result.out)

    def test_quiet_prints_a_character_per_check(self):
        result = run(FIXTURE, "-q", "--exact", "fixture::passes", "fixture::fails_condition",
                     "fixture::ignored_check")
        self.assertEqual(result.status, FAILED)
        self.assertTrue(result.out.startswith("\nrunning 3 tests\n"), result.out)
        self.assertEqual(sorted(result.out.split("\n")[2]), sorted(".Fi"))
        self.assertNotIn("test fixture::", result.out)
        self.assertIn("---- fixture::fails_condition ----\n", result.out)


class Ignored(unittest.TestCase):
    def test_ignored_checks_run_only_when_asked(self):
        cases = [
            (["--ignored"], {"fixture::ignored_check": "FAILED",
                             "fixture::ignored_with_message": "FAILED"}),
            (["--include-ignored", "ignored_"], {"fixture::ignored_check": "FAILED",
                                                 "fixture::ignored_with_message": "FAILED"}),
            (["ignored_"], {"fixture::ignored_check": "ignored",
                            "fixture::ignored_with_message": "ignored, needs a board"}),
            (["--include-ignored", "--exact", "fixture::passes"], {"fixture::passes": "ok"}),
        ]
        for arguments, verdicts in cases:
            with self.subTest(arguments=arguments):
                result = run(FIXTURE, *arguments)
                self.assertEqual(result.verdicts(), verdicts)
                expected = FAILED if "FAILED" in verdicts.values() else 0
                self.assertEqual(result.status, expected)

    def test_list_shows_the_selection_and_runs_nothing(self):
        result = run(FIXTURE, "--list", "--ignored")
        self.assertEqual(result.status, 0)
        self.assertEqual(result.out, "fixture::ignored_check: test\n"
                                     "fixture::ignored_with_message: test\n\n2 tests\n")


class CommandLine(unittest.TestCase):
    def test_a_refusal_gives_101_and_one_line_on_stderr(self):
        # Every refusal and its line are checked in-process (tests/runner/command_line_test.cpp);
        # these prove the process's side: the status, the program's name, and settings read from
        # the real environment, where set but empty is not the same as not set.
        cases = [
            (["--frobnicate"], {}, 'unknown option "--frobnicate"'),
            ([], {"ZOL_CHECK_THREADS": "many"},
             'ZOL_CHECK_THREADS must be a whole number greater than 0, not "many"'),
            ([], {"ZOL_CHECK_THREADS": ""},
             'ZOL_CHECK_THREADS must be a whole number greater than 0, not ""'),
            ([], {"ZOL_CHECK_TIMEOUT": "0"},
             'ZOL_CHECK_TIMEOUT must be a number of seconds from 0.001 to 31536000, not "0"'),
            ([], {"ZOL_CHECK_SLOW_SECONDS": "x"},
             'ZOL_CHECK_SLOW_SECONDS must be a number of seconds greater than 0, not "x"'),
        ]
        for arguments, env, reason in cases:
            with self.subTest(arguments=arguments, env=env):
                result = run(FIXTURE, *arguments, env=env)
                self.assertEqual(result.status, FAILED)
                self.assertEqual(result.out, "")
                self.assertEqual(result.err, f"runner_fixture: {reason}; try '--help'\n")

    def test_option_wins_over_the_setting(self):
        result = run(FIXTURE, "--test-threads", "2", "passes", env={"ZOL_CHECK_THREADS": "many"})
        self.assertEqual(result.status, 0, result.err)

    def test_help_lists_every_option_and_the_setting(self):
        for flag in ["-h", "--help"]:
            with self.subTest(flag=flag):
                result = run(FIXTURE, flag)
                self.assertEqual(result.status, 0)
                self.assertTrue(result.out.startswith("Usage: runner_fixture [OPTIONS] [FILTER...]"))
                for option in ["--exact", "--skip FILTER", "--list", "--ignored",
                               "--include-ignored", "--test-threads N", "-q, --quiet",
                               "-h, --help", "ZOL_CHECK_THREADS"]:
                    self.assertIn(option, result.out)

    def test_double_dash_ends_the_options(self):
        result = run(FIXTURE, "--list", "--", "--exact")
        self.assertEqual(result.status, 0)
        self.assertEqual(result.out, "\n0 tests\n")


def listed(result):
    """The names a plain --list shows, in its order."""
    return [line[:-len(": test")] for line in result.out.splitlines() if line.endswith(": test")]


class Patterns(unittest.TestCase):
    def test_a_filter_with_a_star_or_a_question_mark_is_a_glob_over_the_whole_name(self):
        fails = sorted(n for n in VERDICTS if n.startswith("fixture::fails_"))
        cases = [
            (["fixture::fails_*"], fails),
            (["*::passes*"], ["fixture::passes", "fixture::passes_after_failures"]),
            (["fixture::passe?"], ["fixture::passes"]),
            # A glob matches the whole name, a plain FILTER any part of it, side by side.
            (["passes*", "throws_std"], ["fixture::throws_std_exception"]),
            (["--skip", "fixture::fails_*", "--skip", "*s", "*fail*"],
             ["fixture::returns_failure"]),
            (["--skip", "*_*", "*"], ["fixture::passes"]),
        ]
        for arguments, selected in cases:
            with self.subTest(arguments=arguments):
                result = run(FIXTURE, "--list", *arguments)
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(listed(result), selected)

    def test_an_isolated_run_runs_what_a_glob_selects(self):
        result = run(FIXTURE, "--isolate", "*::passes*", "fixture::fails_?nwrap")
        self.assertEqual(result.status, FAILED, result.err)
        self.assertEqual(result.verdicts(), {"fixture::passes": "ok",
                                             "fixture::passes_after_failures": "ok",
                                             "fixture::fails_unwrap": "FAILED"})

    def test_with_exact_a_star_is_itself(self):
        result = run(FIXTURE, "--list", "--exact", "fixture::*")
        self.assertEqual(result.status, 0)
        self.assertEqual(listed(result), [])

    def test_a_filter_that_selects_no_check_is_named_and_the_run_goes_on(self):
        result = run(FIXTURE, "passes", "fixture::nothing*", "typo", "--skip", "other")
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(set(result.verdicts()), {"fixture::passes",
                                                  "fixture::passes_after_failures"})
        self.assertEqual(result.err,
                         'runner_fixture: the FILTER "fixture::nothing*" selects no check\n'
                         'runner_fixture: the FILTER "typo" selects no check\n')

    def test_a_filter_counts_as_matching_before_the_shard_and_the_rerun_narrow_it(self):
        # In shards by count, check 1 is in the second of two: the first runs nothing, unwarned.
        for partition in ["count:1/2", "count:2/2"]:
            with self.subTest(partition=partition):
                result = run(MANY, "-q", "--partition", partition, "--exact", "many::check_00001")
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(result.err, "")
        with tempfile.TemporaryDirectory() as folder:
            earlier = os.path.join(folder, "earlier.json")
            with open(earlier, "w", encoding="utf-8", errors="surrogateescape") as out:
                out.write(run(FIXTURE, "--format", "json").out)
            # fixture::passes passed before: it is not run again, and the FILTER did match.
            result = run(FIXTURE, "--rerun-failed", earlier, "--exact", "fixture::passes")
            self.assertEqual(result.status, 0, result.err)
            self.assertIn("\nrunning 0 tests\n", result.out)
            self.assertEqual(result.err, "")


class ManyChecks(unittest.TestCase):
    def test_hundreds_of_checks_on_eight_threads(self):
        result = run(MANY, "--test-threads", "8")
        self.assertEqual(result.status, 0, result.out[-2000:] + result.err)
        verdicts = result.verdicts()
        self.assertEqual(len(verdicts), 300)
        self.assertEqual(set(verdicts.values()), {"ok"})
        # Each line is whole: no two reports share a line.
        self.assertTrue(all(name.startswith("many::check_") for name in verdicts))


if __name__ == "__main__":
    unittest.main()
