"""--isolate: the checks run in a child process that is started again after it dies."""

import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

import support
from support import FAILED, Run, check_json_lines, environment_with, program

HAZARD = program("ZOL_HAZARD_FIXTURE")
RUNNER = program("ZOL_RUNNER_FIXTURE")
REFUSED = {"FIXTURE_REFUSE_THREADS": "1"}

# A child that a check ends with exit leaves its other workers running; ThreadSanitizer, in its
# build, would call them leaked and change the exit status the supervisor reports.
SANITIZER_SETTINGS = {"TSAN_OPTIONS": os.environ.get("TSAN_OPTIONS", "") + ":report_thread_leaks=0"}


def run(path, *arguments, env=None):
    return support.run(path, *arguments, env={**SANITIZER_SETTINGS, **(env or {})})


PASSING = ["hazard::passes", "hazard::passes_again", "hazard::passes_too"]

# How a check may end the process, and the cause its failure names.
WAYS_TO_DIE = [
    ("hazard::reads_null", [], "crashed: SIGSEGV (invalid memory reference)"),
    ("hazard::aborts", [], "crashed: SIGABRT (abort)"),
    ("hazard::overflows_stack", [], "crashed: SIGSEGV (invalid memory reference)"),
    ("hazard::exits_0", [], "ended the process with exit status 0"),
    ("hazard::exits_at_once_3", [], "ended the process with exit status 3"),
    ("hazard::hangs", ["--timeout", "0.5"], "timed out after 0.5 s; the process was killed"),
]


def results(out):
    """{name: result event} of a JSON report, with every result event seen once."""
    events = [json.loads(line) for line in out.splitlines()]
    finished = [e for e in events if e["type"] == "test" and e["event"] in ("ok", "failed", "flaky")]
    by_name = {e["name"]: e for e in finished}
    assert len(by_name) == len(finished), out
    return by_name, events[-1]


class WaysToDie(unittest.TestCase):
    def test_the_culprit_is_named_and_every_other_check_runs(self):
        for culprit, options, cause in WAYS_TO_DIE:
            for threads in ["1", "4"]:
                for company in [[], PASSING]:
                    with self.subTest(culprit=culprit, threads=threads, company=len(company)):
                        self.check_run(culprit, options, cause, threads, company)

    def check_run(self, culprit, options, cause, threads, company):
        names = [culprit, *company]
        common = ["--isolate", "--test-threads", threads, *options, "--exact", *names]
        with tempfile.TemporaryDirectory() as folder:
            junit = os.path.join(folder, "report.xml")
            pretty = run(HAZARD, *common, "--junit", junit)
            self.assertEqual(pretty.status, FAILED, pretty.out + pretty.err)
            self.assertEqual(pretty.verdicts(),
                             {culprit: "FAILED", **{name: "ok" for name in company}})
            self.assertEqual(pretty.failure_block(culprit), cause)
            self.assertIn(f"test result: FAILED. {len(company)} passed; 1 failed;", pretty.out)
            cases = list(ElementTree.parse(junit).getroot().iter("testcase"))
            self.assertEqual(sorted(c.get("name") for c in cases), sorted(names))
            failed = [c.get("name") for c in cases if c.find("failure") is not None]
            self.assertEqual(failed, [culprit])
            self.assertEqual(os.listdir(folder), ["report.xml"])

        json_run = run(HAZARD, *common, "--format", "json")
        self.assertEqual(json_run.status, FAILED, json_run.out + json_run.err)
        by_name, summary = results(json_run.out)
        self.assertEqual(set(by_name), set(names))
        self.assertEqual(by_name[culprit]["message"], cause)
        self.assertEqual((summary["passed"], summary["failed"], summary["not_run"]),
                         (len(company), 1, 0))

        terse = run(HAZARD, *common, "--format", "terse")
        self.assertEqual(terse.status, FAILED)
        self.assertIn(f"test result: FAILED. {len(company)} passed; 1 failed;", terse.out)


class Isolated(unittest.TestCase):
    def test_checks_running_beside_a_crash_run_again_alone(self):
        # Both run when one aborts; the culprit is found by running each alone.
        result = run(HAZARD, "--isolate", "--test-threads", "2", "--exact",
                     "hazard::aborts_late", "hazard::runs_a_second")
        self.assertEqual(result.status, FAILED, result.out + result.err)
        self.assertIn("test hazard::aborts_late was running when the process died", result.out)
        self.assertEqual(result.verdicts(), {"hazard::aborts_late": "FAILED",
                                             "hazard::runs_a_second": "ok"})
        self.assertIn("test hazard::runs_a_second was running when the process died with others "
                      "running; it runs again alone\n", result.out)

    def test_a_crash_is_a_failed_attempt(self):
        crashing = run(HAZARD, "--isolate", "--retries", "2", "--format", "json", "--exact",
                       "hazard::aborts", "hazard::fails_once")
        self.assertEqual(crashing.status, FAILED, crashing.out)
        by_name, _ = results(crashing.out)
        self.assertEqual((by_name["hazard::aborts"]["attempts"],
                          by_name["hazard::aborts"]["failures"]),
                         (3, ["crashed: SIGABRT (abort)"] * 3))
        self.assertEqual(by_name["hazard::fails_once"]["event"], "flaky")

    def test_a_check_that_a_death_ends_is_timed_from_its_start(self):
        # The child's report of the start is the supervisor's only clock for such a check.
        timed = run(HAZARD, "--isolate", "--report-time", "--exact", "hazard::aborts_late")
        shown = re.search(r"test hazard::aborts_late \.\.\. FAILED <(\d+\.\d+)s>", timed.out)
        self.assertIsNotNone(shown, timed.out)
        self.assertGreater(float(shown.group(1)), 0.2)
        with tempfile.TemporaryDirectory() as folder:
            junit = os.path.join(folder, "report.xml")
            run(HAZARD, "--isolate", "--junit", junit, "--exact", "hazard::aborts_late")
            case = next(ElementTree.parse(junit).getroot().iter("testcase"))
            self.assertGreater(float(case.get("time")), 0.2)

    def test_a_passing_run_passes(self):
        result = run(HAZARD, "--isolate", *PASSING)
        self.assertEqual(result.status, 0, result.out + result.err)
        self.assertEqual(result.verdicts(), {name: "ok" for name in PASSING})

    def test_the_setting_isolates_and_the_option_wins(self):
        by_setting = run(HAZARD, "--exact", "hazard::exits_0", "hazard::passes",
                         env={"ZOL_CHECK_ISOLATE": "1"})
        self.assertEqual(by_setting.verdicts(), {"hazard::exits_0": "FAILED",
                                                 "hazard::passes": "ok"})
        refused = run(HAZARD, "--exact", "hazard::passes", env={"ZOL_CHECK_ISOLATE": "yes"})
        self.assertEqual(refused.status, FAILED)
        self.assertIn('ZOL_CHECK_ISOLATE must be 0 or 1, not "yes"', refused.err)

    def test_an_empty_supervisor_setting_counts_as_not_set(self):
        # Only a supervisor sets it, and never empty: an empty one is no child's.
        for isolate in [[], ["--isolate"]]:
            with self.subTest(isolate=isolate):
                result = run(HAZARD, *isolate, "--exact", "hazard::passes",
                             env={"ZOL_CHECK_SUPERVISOR": ""})
                self.assertEqual((result.status, result.err), (0, ""), result.out)
                self.assertEqual(result.verdicts(), {"hazard::passes": "ok"})

    def test_fail_fast_starts_no_child_after_a_failure(self):
        result = run(HAZARD, "--isolate", "--fail-fast", "--test-threads", "1", "--exact",
                     "hazard::aborts", *PASSING)
        self.assertEqual(result.status, FAILED)
        self.assertEqual(result.verdicts(), {"hazard::aborts": "FAILED"})
        self.assertIn("3 not run;", result.out)

    def test_the_shuffled_order_is_the_supervisors_and_replays(self):
        def order(*extra, names=PASSING):
            result = run(HAZARD, *extra, "--shuffle-seed", "7", "--test-threads", "1",
                         "--format", "json", "--exact", *names)
            return [e["name"] for e in map(json.loads, result.out.splitlines())
                    if e["type"] == "test" and e["event"] in ("ok", "failed")]
        self.assertEqual(order("--isolate"), order())
        # Results that a dying child had not sent yet come from the next one, so only the set holds.
        dying = [*PASSING, "hazard::exits_0"]
        self.assertEqual(sorted(order("--isolate", names=dying)), sorted(dying))

    def test_a_crash_among_suspects_run_again_names_its_own_culprit(self):
        # Two checks end the process while a third runs: all three run again, one after the other,
        # and each verdict names its own cause.
        result = run(HAZARD, "--isolate", "--test-threads", "3", "--exact", "hazard::aborts_late",
                     "hazard::exits_late", "hazard::runs_a_second")
        self.assertEqual(result.status, FAILED, result.out + result.err)
        self.assertEqual(result.verdicts(), {"hazard::aborts_late": "FAILED",
                                             "hazard::exits_late": "FAILED",
                                             "hazard::runs_a_second": "ok"})
        self.assertEqual(result.failure_block("hazard::aborts_late"), "crashed: SIGABRT (abort)")
        self.assertEqual(result.failure_block("hazard::exits_late"),
                         "ended the process with exit status 3")

    def test_a_check_running_long_is_named_while_it_runs(self):
        result = run(HAZARD, "--isolate", "--format", "json", "--exact", "hazard::runs_a_second",
                     env={"ZOL_CHECK_SLOW_SECONDS": "0.3"})
        events = [(e["event"], e.get("running_for")) for e in map(json.loads, result.out.splitlines())
                  if e["type"] == "test"]
        self.assertEqual(events, [("started", None), ("slow", 0.3), ("ok", None)])

    def test_failures_come_through_as_the_in_process_run_reports_them(self):
        # The kind (an exception is not an assertion), the message and the location.
        names = ["fixture::throws_std_exception", "fixture::fails_equality", "fixture::passes"]

        def failures(*extra):
            with tempfile.TemporaryDirectory() as folder:
                junit = os.path.join(folder, "report.xml")
                result = run(RUNNER, *extra, "--junit", junit, "--exact", *names)
                self.assertEqual(result.status, FAILED, result.out + result.err)
                # A child that ends with the failure status because its checks failed did not die.
                self.assertEqual(result.err, "")
                return {c.get("name"): [(f.get("type"), f.get("message"), f.text)
                                        for f in c.iter("failure")]
                        for c in ElementTree.parse(junit).getroot().iter("testcase")}
        isolated = failures("--isolate")
        self.assertEqual(isolated["fixture::throws_std_exception"][0][0], "exception")
        self.assertEqual(isolated["fixture::fails_equality"][0][0], "assertion")
        self.assertEqual(isolated, failures())
        tap = run(RUNNER, "--isolate", "--format", "tap", "--exact", "fixture::throws_std_exception")
        self.assertIn("  type: exception\n", tap.out)

    def test_output_of_checks_comes_whole_between_report_lines(self):
        result = run(HAZARD, "--isolate", "--test-threads", "4", "--exact",
                     "hazard::prints_from_threads", *PASSING)
        self.assertEqual(result.status, 0, result.out + result.err)
        printed = re.compile(r"printer (\d) line (\d+)$")
        for stream, threads in [(result.out, {"0", "2"}), (result.err, {"1", "3"})]:
            lines = stream.splitlines()
            seen = [printed.match(line) for line in lines]
            self.assertEqual(sorted((m[1], int(m[2])) for m in seen if m),
                             sorted((t, n) for t in threads for n in range(500)))
            # Anything else is a whole line of the report (or the child's crash line: none here).
            others = [line for line, m in zip(lines, seen) if not m and line]
            for line in others:
                self.assertRegex(line, r"^(running \d+ tests|test hazard::\w+ \.\.\. ok|"
                                       r"last words|test result: ok\..*)$")
        self.assertIn("\nlast words\n", result.out)
        self.assertEqual(result.verdicts(), {"hazard::prints_from_threads": "ok",
                                             **{name: "ok" for name in PASSING}})


class AttemptsAcrossChildren(unittest.TestCase):
    """A check's attempts add up over the children that ran them."""

    def run_marked(self, *arguments):
        """An isolated run of `arguments`, whose checks that crash once find their marks in a
        folder of their own."""
        with tempfile.TemporaryDirectory() as markers:
            return run(HAZARD, "--isolate", "--test-threads", "1", *arguments,
                       env={"HAZARD_MARKERS": markers})

    def test_a_check_that_crashes_then_passes_on_a_retry_is_flaky(self):
        result = self.run_marked("--retries", "1", "--exact", "hazard::crashes_once")
        self.assertEqual(result.status, 0, result.out + result.err)
        self.assertEqual(result.verdicts(), {"hazard::crashes_once": "FLAKY (passed on attempt 2)"})
        self.assertEqual(result.failure_block("hazard::crashes_once (attempt 1)"),
                         "crashed: SIGABRT (abort)")
        self.assertIn("test result: ok. 0 passed; 0 failed; 1 flaky;", result.out)

    def test_a_check_run_again_after_a_crash_has_only_the_retries_left(self):
        # 1 + --retries attempts in all: the crash, then the two that the new child may make.
        result = self.run_marked("--retries", "2", "--format", "json", "--exact",
                                 "hazard::crashes_once_then_fails", "hazard::passes")
        self.assertEqual(result.status, FAILED, result.out + result.err)
        by_name, summary = results(result.out)
        failed = by_name["hazard::crashes_once_then_fails"]
        self.assertEqual((failed["event"], failed["attempts"], len(failed["failures"])),
                         ("failed", 3, 3))
        self.assertEqual(failed["failures"][0], "crashed: SIGABRT (abort)")
        self.assertEqual((summary["passed"], summary["failed"]), (1, 1))


class TimedOutChecks(unittest.TestCase):
    def test_a_check_past_the_limit_fails_as_a_timeout_in_every_report(self):
        # Killed with its process or abandoned on its thread: a timeout, never a crash.
        for isolate, message in [([], "timed out after 0.3 s"),
                                 (["--isolate"], "timed out after 0.3 s; the process was killed")]:
            with self.subTest(isolate=isolate), tempfile.TemporaryDirectory() as folder:
                junit = os.path.join(folder, "report.xml")
                tap = run(HAZARD, *isolate, "--timeout", "0.3", "--format", "tap", "--junit", junit,
                          "--exact", "hazard::hangs", "hazard::passes")
                self.assertEqual(tap.status, FAILED, tap.out + tap.err)
                self.assertIn(f'not ok 2 - hazard::hangs\n  ---\n  message: "{message}"\n'
                              "  type: timeout\n", tap.out)
                cases = {c.get("name"): c for c in ElementTree.parse(junit).getroot().iter("testcase")}
                failure = cases["hazard::hangs"].find("failure")
                self.assertEqual((failure.get("type"), failure.get("message")), ("timeout", message))


def start(*arguments, env=None):
    """The hazard fixture started with --isolate and `arguments`, its output read through pipes."""
    return subprocess.Popen([HAZARD, "--isolate", *arguments], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, encoding="utf-8", errors="surrogateescape",
                            env=environment_with({**SANITIZER_SETTINGS, **(env or {})}))


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if entry.isdigit() and int(fields[1]) == pid:
            found.append(int(entry))
    return found


def gone(pid, within=10):
    """Whether process `pid` is gone, or a zombie, within `within` seconds."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


class Interrupts(unittest.TestCase):
    def interrupted(self, folder, sent, *arguments, env=None):
        """Interrupts an isolated run of `arguments` by each signal in `sent` once
        hazard::announces_then_hangs has started; returns its status, output, errors and the
        child that ran the checks."""
        process = start("--junit", os.path.join(folder, "report.xml"), "--exact", *arguments,
                        env=env)
        self.assertEqual(process.stderr.readline(), "hazard::announces_then_hangs has started\n")
        time.sleep(0.2)
        [child] = children(process.pid)
        for number in sent:
            process.send_signal(number)
            time.sleep(0.1)
        out, err = process.communicate(timeout=60)
        return process.returncode, out, err, child

    def test_the_child_is_told_and_the_report_is_whole(self):
        for number, env in [(signal.SIGINT, None), (signal.SIGTERM, None), (signal.SIGHUP, None),
                            # On the child's own thread the check goes on: the child is killed.
                            (signal.SIGINT, REFUSED)]:
            with self.subTest(signal=number.name, refused=env is not None), \
                    tempfile.TemporaryDirectory() as folder:
                began = time.monotonic()
                status, out, err, child = self.interrupted(
                    folder, [number], "hazard::announces_then_hangs", "hazard::passes",
                    "hazard::runs_a_second", "--test-threads", "1", env=env)
                self.assertLess(time.monotonic() - began, 30)
                self.assertEqual(status, -number, out + err)
                self.assertTrue(gone(child))
                self.assertIn("test hazard::announces_then_hangs ... FAILED\n", out)
                self.assertIn(f"\n---- hazard::announces_then_hangs ----\ninterrupted by "
                              f"{number.name}\n", out)
                self.assertRegex(out, r"\ntest result: FAILED\. 0 passed; 1 failed; 0 ignored; "
                                 rf"\d+ filtered out; 2 not run; interrupted by {number.name}; ")
                self.assertEqual(os.listdir(folder), ["report.xml"])
                cases = {c.get("name"): c for c in ElementTree.parse(
                    os.path.join(folder, "report.xml")).getroot().iter("testcase")}
                failure = cases["hazard::announces_then_hangs"].find("failure")
                self.assertEqual((failure.get("message"), failure.get("type")),
                                 (f"interrupted by {number.name}", "interrupted"))
                for name in ["hazard::passes", "hazard::runs_a_second"]:
                    self.assertEqual(cases[name].find("skipped").get("message"),
                                     "not run: the run was interrupted")

    def test_the_json_report_counts_what_ran(self):
        with tempfile.TemporaryDirectory() as folder:
            status, out, err, _ = self.interrupted(
                folder, [signal.SIGTERM], "--format", "json", "--test-threads", "2",
                "hazard::announces_then_hangs", "hazard::hangs", "hazard::passes")
            self.assertEqual(status, -signal.SIGTERM, out + err)
            check_json_lines(out)
            summary = json.loads(out.splitlines()[-1])
            self.assertEqual((summary["interrupted"], summary["passed"], summary["failed"],
                              summary["not_run"]), ("SIGTERM", 0, 2, 1))

    def test_a_second_interrupt_ends_at_once_and_takes_the_child(self):
        with tempfile.TemporaryDirectory() as folder:
            began = time.monotonic()
            status, out, err, child = self.interrupted(
                folder, [signal.SIGINT, signal.SIGINT], "hazard::announces_then_hangs",
                env=REFUSED)
            self.assertLess(time.monotonic() - began, 1.5)
            self.assertEqual(status, -signal.SIGINT, out + err)
            self.assertNotIn("test result:", out)
            self.assertTrue(gone(child))
            self.assertEqual(os.listdir(folder), [])


class TimeLimitsOfChecksRunAgain(unittest.TestCase):
    """A check that runs again, in a new child, has the whole time limit from its new start."""

    def test_each_attempt_after_a_time_limit_runs_its_full_time(self):
        began = time.monotonic()
        result = run(HAZARD, "--isolate", "--timeout", "0.5", "--retries", "2", "--format", "json",
                     "--exact", "hazard::hangs")
        elapsed = time.monotonic() - began
        self.assertEqual(result.status, FAILED, result.out + result.err)
        by_name, _ = results(result.out)
        self.assertEqual(by_name["hazard::hangs"]["attempts"], 3)
        starts = [e for e in map(json.loads, result.out.splitlines()) if e["event"] == "started"
                  and e["type"] == "test"]
        self.assertEqual(len(starts), 3, result.out)
        self.assertGreater(elapsed, 1.4, result.out)

    def test_checks_run_again_alone_after_a_crash_are_not_timed_out(self):
        # Each takes a second, well inside the limit, alone as beside the check that aborts.
        result = run(HAZARD, "--isolate", "--test-threads", "3", "--timeout", "1.5", "--exact",
                     "hazard::aborts_late", "hazard::runs_a_second",
                     "hazard::announces_then_runs_a_second")
        self.assertEqual(result.verdicts(), {"hazard::aborts_late": "FAILED",
                                             "hazard::runs_a_second": "ok",
                                             "hazard::announces_then_runs_a_second": "ok"},
                         result.out)


class EndsOutsideTheChecks(unittest.TestCase):
    def test_a_process_that_aborts_after_its_checks_passed_fails_the_run_once(self):
        for company in [[], ["hazard::passes"]]:
            with self.subTest(company=company):
                result = run(HAZARD, "--isolate", "--exact", "hazard::arms_an_abort_at_exit",
                             *company)
                self.assertNotEqual(result.status, 0, result.out + result.err)
                lines = [line for line in result.out.splitlines()
                         if line.startswith("test hazard::arms_an_abort_at_exit ... ")]
                self.assertEqual(len(lines), 1, result.out)
                counts = re.search(r"test result: \w+\. (\d+) passed; (\d+) failed;", result.out)
                self.assertEqual(int(counts[1]) + int(counts[2]), 1 + len(company), result.out)
                self.assertEqual(result.err, "hazard_fixture: the checks' process crashed after its "
                                             "checks: SIGABRT (abort)\n")

    def test_a_check_can_run_a_program_built_on_the_runner(self):
        for isolate in [[], ["--isolate"]]:
            with self.subTest(isolate=isolate):
                result = run(HAZARD, *isolate, "--exact",
                             "hazard::runs_this_program_again")
                self.assertEqual(result.status, 0, result.out + result.err)

    def test_a_helper_that_a_check_leaves_running_does_not_hold_the_run(self):
        # The helper sleeps 5 s with its standard streams elsewhere: nothing of the run's is its.
        for options in [[], ["--timeout", "0.5", "hazard::hangs"]]:
            with self.subTest(options=options):
                began = time.monotonic()
                run(HAZARD, "--isolate", "--exact", "hazard::leaves_a_helper_running", *options)
                self.assertLess(time.monotonic() - began, 3)


if __name__ == "__main__":
    unittest.main()
