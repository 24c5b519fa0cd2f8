"""The runner's report formats and reporting options: terse, json, JUnit, TAP, times, colour,
shuffle, fail-fast, and running again what failed."""

import json
import os
import pty
import re
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import junitparser

from support import FAILED, check_junit_file, environment_with, program, run
from test_runner import LOCATED, MESSAGES, VERDICTS

FIXTURE = program("ZOL_RUNNER_FIXTURE")
MANY = program("ZOL_MANY_CHECKS_FIXTURE")
BENCHMARK = program("ZOL_BENCHMARK_FIXTURE")
HAZARD = program("ZOL_HAZARD_FIXTURE")

GREEN, RED, RESET = "\x1b[32m", "\x1b[31m", "\x1b[0m"


def started_order(result):
    """Check names in the order they ran: on one thread each finishes before the next starts."""
    return list(result.verdicts())


class Json(unittest.TestCase):
    def test_every_line_is_an_object_and_every_check_starts_and_ends(self):
        result = run(FIXTURE, "--format", "json")
        self.assertEqual(result.status, FAILED)
        events = [json.loads(line) for line in result.out.splitlines()]
        self.assertEqual(events[0], {"type": "suite", "event": "started",
                                     "test_count": len(VERDICTS)})
        started = {e["name"] for e in events if e["type"] == "test" and e["event"] == "started"}
        results = {e["name"]: e for e in events
                   if e["type"] == "test" and e["event"] != "started"}
        self.assertEqual(set(results), set(VERDICTS))
        self.assertEqual(started, {n for n, v in VERDICTS.items() if not v.startswith("ignored")})
        word = {"ok": "ok", "FAILED": "failed"}
        for name, verdict in VERDICTS.items():
            with self.subTest(check=name):
                event = results[name]
                self.assertEqual(event["event"], word.get(verdict, "ignored"))
                if verdict == "FAILED":
                    expected = MESSAGES[name].replace("\udcff", "\ufffd")
                    self.assertTrue(event["message"].endswith(expected), event["message"])
                    self.assertEqual(event["failures"], [event["message"]])
                if name in started:
                    self.assertGreaterEqual(event["exec_time"], 0)
                    self.assertEqual(event["attempts"], 1)
        self.assertEqual(results["fixture::ignored_with_message"]["message"], "needs a board")
        # Bytes that are not UTF-8 become U+FFFD, so the line is still valid JSON and UTF-8.
        self.assertIn("bad \ufffd xml", results["fixture::fails_with_odd_bytes"]["message"])
        summary = events[-1]
        self.assertEqual({k: summary[k] for k in ("type", "event", "passed", "failed", "ignored",
                                                  "filtered_out", "not_run")},
                         {"type": "suite", "event": "failed", "passed": 4, "failed": 11,
                          "ignored": 2, "filtered_out": 0, "not_run": 0})

    def test_a_passing_run_ends_with_an_ok_summary(self):
        result = run(FIXTURE, "--format=json", "--exact", "fixture::passes")
        self.assertEqual(result.status, 0)
        self.assertEqual(json.loads(result.out.splitlines()[-1])["event"], "ok")


class Terse(unittest.TestCase):
    def test_one_character_per_check_then_the_failures(self):
        result = run(FIXTURE, "--format", "terse", "--test-threads", "1")
        self.assertEqual(result.status, FAILED)
        marks = result.out.split("\n")[2]
        self.assertEqual(sorted(marks), sorted("F" * 11 + "." * 4 + "i" * 2))
        self.assertIn("---- fixture::fails_equality ----\n", result.out)
        self.assertIn("test result: FAILED. 4 passed; 11 failed;", result.out)


class JUnit(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "report.xml")

    def tearDown(self):
        self.folder.cleanup()

    def test_the_report_holds_every_check_with_its_failure(self):
        result = run(FIXTURE, "--junit", self.path)
        self.assertEqual(result.status, FAILED)
        root = ElementTree.parse(self.path).getroot()
        self.assertNotIn("skipped", root.attrib)  # the schema allows no skipped count there
        suite = root.find("testsuite")
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("skipped")),
                         (str(len(VERDICTS)), "11", "2"))
        self.assertGreaterEqual(float(suite.get("time")), 0)
        cases = {case.name: case for case in check_junit_file(self.path)}
        self.assertEqual(set(cases), set(VERDICTS))
        for name, verdict in VERDICTS.items():
            with self.subTest(check=name):
                case = cases[name]
                self.assertEqual(case.classname, "fixture")
                self.assertGreaterEqual(case.time, 0)
                results = case.result
                if verdict == "FAILED":
                    self.assertEqual([type(r) for r in results], [junitparser.Failure])
                    expected = MESSAGES[name].replace("\udcff", "\ufffd").replace("\x07", "\ufffd")
                    # The message is the failure's own; the body says where it happened first.
                    self.assertEqual(results[0].message, expected)
                    self.assertEqual(results[0].type,
                                     "exception" if name.startswith("fixture::throws_")
                                     else "assertion")
                    where, _, rest = results[0].text.partition("\n")
                    if name in LOCATED:
                        self.assertRegex(where, r"^failed at tests/fixtures/runner_fixture\.cpp:\d+:$")
                        self.assertEqual(rest, expected)
                    else:
                        self.assertEqual(results[0].text, expected)
                elif verdict.startswith("ignored"):
                    self.assertEqual([type(r) for r in results], [junitparser.Skipped])
                else:
                    self.assertEqual(results, [])
        self.assertEqual(cases["fixture::ignored_with_message"].result[0].message, "needs a board")
        self.assertEqual(os.listdir(self.folder.name), ["report.xml"])  # no temporary left

    def test_each_retry_of_a_failed_check_is_a_typed_rerun_failure(self):
        result = run(FIXTURE, "--retries", "1", "--junit", self.path, "--exact",
                     "fixture::fails_equality", "fixture::throws_other")
        self.assertEqual(result.status, FAILED)
        check_junit_file(self.path)
        cases = {c.get("name"): c for c in ElementTree.parse(self.path).getroot().iter("testcase")}
        for name, kind in [("fixture::fails_equality", "assertion"),
                           ("fixture::throws_other", "exception")]:
            with self.subTest(check=name):
                self.assertEqual([(e.tag, e.get("type")) for e in cases[name]],
                                 [("failure", kind), ("rerunFailure", kind)])

    def test_an_unwritable_file_fails_the_run(self):
        path = os.path.join(self.folder.name, "missing", "report.xml")
        result = run(FIXTURE, "--junit", path, "--exact", "fixture::passes")
        self.assertEqual(result.status, FAILED)
        self.assertEqual(result.err, f'runner_fixture: cannot write the JUnit report to "{path}": '
                                     "No such file or directory\n")


# Each test point as TAP::Parser (the reader behind prove) reads it: "NUMBER ok|not ok|skip NAME",
# then its parse errors, one per line.
TAP_POINTS = r"""
use TAP::Parser;
my $parser = TAP::Parser->new({source => $ARGV[0]});
while (my $result = $parser->next) {
    next unless $result->is_test;
    my $verdict = $result->has_skip ? "skip" : $result->is_ok ? "ok" : "not ok";
    (my $name = $result->description) =~ s/^- //;
    print $result->number, " $verdict $name\n";
}
print "error: $_\n" for $parser->parse_errors;
"""


class Tap(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def tap_file(self, *arguments):
        result = run(FIXTURE, "--format", "tap", "--test-threads", "1", *arguments)
        path = os.path.join(self.folder.name, "run.tap")
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as tap:
            tap.write(result.out)
        return result, path

    def test_the_tap_reader_sees_a_point_per_check_by_name(self):
        result, path = self.tap_file("--exact", "fixture::passes", "fixture::fails_equality",
                                     "fixture::ignored_with_message")
        self.assertEqual(result.status, FAILED)
        self.assertTrue(result.out.startswith("TAP version 13\n1..3\n"), result.out)
        read = subprocess.run(["perl", "-e", TAP_POINTS, path], capture_output=True,
                              encoding="utf-8", check=True)
        self.assertEqual(read.stdout, "1 skip fixture::ignored_with_message\n"
                                      "2 not ok fixture::fails_equality\n"
                                      "3 ok fixture::passes\n")
        self.assertIn("  message: \"assertion `left == right` failed\\n  left: 65\\n right: 66\"\n"
                      "  type: assertion\n", result.out)

    def test_prove_fails_a_run_with_a_failure_and_passes_one_without(self):
        for filters, status, verdict in [
                (["fixture::passes", "fixture::fails_equality", "fixture::ignored_check"], 1,
                 "Result: FAIL"),
                (["fixture::passes", "fixture::ignored_check"], 0, "Result: PASS")]:
            with self.subTest(filters=filters):
                _, path = self.tap_file("--exact", *filters)
                proved = subprocess.run(["prove", "--exec", "cat", path], capture_output=True,
                                        encoding="utf-8", check=False)
                self.assertEqual(proved.returncode, status, proved.stdout + proved.stderr)
                self.assertIn(verdict, proved.stdout)
                self.assertNotIn("Parse errors", proved.stdout)


    def test_under_isolate_a_check_run_again_alone_is_a_comment(self):
        # Both run when one aborts; each runs again alone, which TAP says in comments.
        result = run(HAZARD, "--isolate", "--format", "tap", "--test-threads", "2", "--exact",
                     "hazard::aborts_late", "hazard::runs_a_second",
                     env={"TSAN_OPTIONS": os.environ.get("TSAN_OPTIONS", "") +
                          ":report_thread_leaks=0"})
        self.assertEqual(result.status, FAILED, result.out + result.err)
        for name in ["hazard::aborts_late", "hazard::runs_a_second"]:
            self.assertIn(f"\n# test {name} was running when the process died with others "
                          "running; it runs again alone\n", result.out)
        path = os.path.join(self.folder.name, "isolated.tap")
        with open(path, "w", encoding="utf-8") as tap:
            tap.write(result.out)
        read = subprocess.run(["perl", "-e", TAP_POINTS, path], capture_output=True,
                              encoding="utf-8", check=True)
        self.assertEqual(sorted(read.stdout.splitlines()),
                         ["1 not ok hazard::aborts_late", "2 ok hazard::runs_a_second"])


class RerunFailed(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def report(self, kind, *arguments, path=FIXTURE):
        """Runs `path` with `arguments`, writing a report of `kind`; returns the report's file."""
        report = os.path.join(self.folder.name, f"earlier.{kind}")
        if kind == "json":
            result = run(path, "--format", "json", *arguments)
            with open(report, "w", encoding="utf-8", errors="surrogateescape") as out:
                out.write(result.out)
        else:
            run(path, "--junit", report, *arguments)
        return report

    def test_only_what_failed_or_did_not_run_runs_again(self):
        failed = {n for n, v in VERDICTS.items() if v == "FAILED"}
        for kind in ["json", "xml"]:
            with self.subTest(report=kind):
                again = run(FIXTURE, "--rerun-failed", self.report(kind))
                self.assertEqual(again.status, FAILED)
                self.assertEqual(set(again.verdicts()), failed)
                self.assertIn(f"{len(VERDICTS) - len(failed)} filtered out;", again.out)
            with self.subTest(report=kind, fail_fast=True):
                # In table order the second check fails; those after it did not run.
                earlier = self.report(kind, "--fail-fast", "--test-threads", "1")
                again = run(FIXTURE, "--rerun-failed", earlier, "--list")
                self.assertEqual(again.status, 0, again.err)
                listed = {line.split(": test")[0] for line in again.out.splitlines()
                          if line.endswith(": test")}
                self.assertEqual(listed, set(VERDICTS) - {"fixture::aborts_as_expected",
                                                          "fixture::ignored_check",
                                                          "fixture::ignored_with_message"})

    def test_the_other_selection_options_narrow_it(self):
        again = run(FIXTURE, "--rerun-failed", self.report("json"), "--skip", "throws", "fails_")
        self.assertEqual(set(again.verdicts()),
                         {n for n, v in VERDICTS.items() if v == "FAILED" and "fails_" in n})

    def test_a_run_that_crashed_runs_the_crashed_check_and_what_it_never_reached(self):
        earlier = self.report("json", "--test-threads", "1", "--exact", "hazard::aborts",
                              "hazard::passes", path=HAZARD)
        again = run(HAZARD, "--rerun-failed", earlier, "--list", "--exact", "hazard::aborts",
                    "hazard::passes", "hazard::fails_once")
        self.assertEqual(again.status, 0, again.err)
        self.assertEqual(again.out, "hazard::aborts: test\nhazard::fails_once: test\n"
                                    "hazard::passes: test\n\n3 tests\n")

    def test_a_report_with_nothing_failed_selects_nothing_and_says_so(self):
        for kind in ["json", "xml"]:
            with self.subTest(report=kind):
                earlier = self.report(kind, "--exact", "fixture::passes")
                again = run(FIXTURE, "--rerun-failed", earlier)
                self.assertEqual(again.status, 0)
                self.assertIn("\nrunning 0 tests\n", again.out)
                self.assertEqual(again.err, f'runner_fixture: nothing failed in "{earlier}", so '
                                            "--rerun-failed selects no check\n")

    def test_a_report_that_cannot_be_read_is_refused_with_the_reason(self):
        pretty = os.path.join(self.folder.name, "pretty.txt")
        with open(pretty, "w", encoding="utf-8") as out:
            out.write(run(FIXTURE, "passes").out)
        missing = os.path.join(self.folder.name, "missing.json")
        # A FIFO that no program writes to would keep the run waiting for ever.
        fifo = os.path.join(self.folder.name, "fifo")
        os.mkfifo(fifo)
        for path, reason in [(missing, "No such file or directory"),
                             (self.folder.name, "Is a directory"),
                             (pretty, "it is neither a JSON nor a JUnit report"),
                             (fifo, "it is a FIFO, not a regular file or standard input"),
                             ("/dev/zero", "it is a character device, not a regular file or "
                                           "standard input")]:
            with self.subTest(path=path):
                again = run(FIXTURE, "--rerun-failed", path, timeout=10)
                self.assertEqual(again.status, FAILED)
                self.assertEqual(again.out, "")
                self.assertEqual(again.err, f'runner_fixture: cannot rerun the failures of "{path}": '
                                            f"{reason}\n")


    def test_standard_input_is_read_as_the_report(self):
        with open(self.report("json"), encoding="utf-8", errors="surrogateescape") as earlier:
            text = earlier.read()
        failed = {n for n, v in VERDICTS.items() if v == "FAILED"}
        # "-", or standard input by another name, on a pipe.
        for name in ["-", "/dev/stdin"]:
            with self.subTest(name=name):
                again = subprocess.run([FIXTURE, "--rerun-failed", name, "--list"], input=text,
                                       capture_output=True, encoding="utf-8",
                                       errors="surrogateescape", env=environment_with({}),
                                       timeout=10, check=False)
                self.assertEqual(again.returncode, 0, again.stderr)
                self.assertEqual({line[:-len(": test")] for line in again.stdout.splitlines()
                                  if line.endswith(": test")}, failed)


class Times(unittest.TestCase):
    def test_report_time_puts_each_duration_on_its_line(self):
        result = run(FIXTURE, "--report-time", "passes", "fails_equality")
        self.assertEqual(result.status, FAILED)
        for name, verdict in result.verdicts().items():
            with self.subTest(check=name):
                self.assertRegex(verdict, r"^(ok|FAILED) <\d+\.\d{3}s>$")

    def test_without_it_lines_carry_no_time(self):
        result = run(FIXTURE, "passes")
        self.assertEqual(set(result.verdicts().values()), {"ok"})


class Colour(unittest.TestCase):
    def test_colour_only_when_asked_or_on_a_terminal_and_never_with_no_color(self):
        cases = [
            (["--color", "always"], {}, True),
            (["--color=always"], {"NO_COLOR": "1"}, False),
            (["--color", "never"], {}, False),
            (["--color", "auto"], {}, False),  # standard output is a pipe here
            ([], {}, False),
        ]
        for arguments, env, coloured in cases:
            with self.subTest(arguments=arguments, env=env):
                result = run(FIXTURE, *arguments, "passes", "fails_equality", env=env)
                self.assertEqual(f"... {GREEN}ok{RESET}" in result.out, coloured)
                self.assertEqual(f"... {RED}FAILED{RESET}" in result.out, coloured)
                self.assertEqual("\x1b[" in result.out, coloured)

    def run_on_terminal(self, env):
        leader, follower = pty.openpty()
        environment = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
        environment.update(TERM="xterm", **env)
        with subprocess.Popen([FIXTURE, "--exact", "fixture::passes"], stdout=follower,
                              stderr=subprocess.DEVNULL, env=environment) as process:
            os.close(follower)
            output = b""
            while True:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:  # the terminal closes when the program ends
                    break
                if not chunk:
                    break
                output += chunk
            process.wait(timeout=30)
        os.close(leader)
        return output.decode()

    def test_auto_colours_on_a_terminal(self):
        self.assertIn(f"{GREEN}ok{RESET}", self.run_on_terminal({}))
        self.assertNotIn("\x1b[", self.run_on_terminal({"NO_COLOR": "1"}))


class Shuffle(unittest.TestCase):
    def test_a_seed_gives_the_same_order_every_time(self):
        first = run(MANY, "--shuffle-seed", "42", "--test-threads", "1")
        second = run(MANY, "--shuffle-seed=42", "--test-threads", "1")
        other = run(MANY, "--shuffle-seed", "43", "--test-threads", "1")
        table_order = sorted(started_order(first))
        self.assertEqual(started_order(first), started_order(second))
        self.assertEqual(sorted(started_order(other)), table_order)
        self.assertNotEqual(started_order(first), table_order)
        self.assertNotEqual(started_order(first), started_order(other))
        self.assertIn("\nshuffle seed: 42\n", first.out)

    def test_the_printed_seed_replays_the_order(self):
        shuffled = run(MANY, "--shuffle", "--test-threads", "1")
        seed = re.search(r"\nshuffle seed: (\d+)\n", shuffled.out).group(1)
        replayed = run(MANY, "--shuffle-seed", seed, "--test-threads", "1")
        self.assertEqual(started_order(replayed), started_order(shuffled))

    def test_without_shuffle_checks_start_in_table_order(self):
        result = run(MANY, "--test-threads", "1")
        self.assertEqual(started_order(result), sorted(started_order(result)))
        self.assertNotIn("shuffle seed", result.out)


class FailFast(unittest.TestCase):
    def test_no_check_starts_after_the_first_failure(self):
        result = run(FIXTURE, "--fail-fast", "--test-threads", "1")
        self.assertEqual(result.status, FAILED)
        # In table order the first two checks run; the second fails.
        self.assertEqual(result.verdicts(), {
            "fixture::ignored_check": "ignored",
            "fixture::ignored_with_message": "ignored, needs a board",
            "fixture::aborts_as_expected": "ok",
            "fixture::aborts_with_other_message": "FAILED",
        })
        self.assertIn("\n13 checks did not run: --fail-fast stopped the run after a failure\n",
                      result.out)
        self.assertIn("1 passed; 1 failed; 2 ignored; 0 filtered out; 13 not run;", result.out)

    def test_a_passing_run_is_not_cut_short(self):
        result = run(FIXTURE, "--fail-fast", "passes")
        self.assertEqual(result.status, 0)
        self.assertNotIn("did not run", result.out)


class Refusals(unittest.TestCase):
    def test_a_benchmark_in_the_table_stops_the_run_before_anything_runs(self):
        result = run(BENCHMARK)
        self.assertEqual(result.status, FAILED)
        self.assertEqual(result.out, "")
        self.assertEqual(result.err, "benchmark_fixture: only plain checks can run, but "
                                     "'bench::measures' is a benchmark\n")

    def test_help_names_every_option_and_setting(self):
        result = run(FIXTURE, "--help")
        for option in ["--format FORMAT", "--junit FILE", "--report-time", "--shuffle ",
                       "--shuffle-seed N", "--fail-fast", "--color WHEN", "--timeout SECONDS",
                       "--retries N", "ZOL_CHECK_TIMEOUT", "ZOL_CHECK_SLOW_SECONDS", "NO_COLOR",
                       "FLAKY", "SIGSEGV"]:
            self.assertIn(option, result.out)


if __name__ == "__main__":
    unittest.main()
