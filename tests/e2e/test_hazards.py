"""What the runner does with checks that hang, crash, run long or fail only sometimes."""

import json
import os
import signal
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

from support import FAILED, program, run

HAZARD = program("ZOL_HAZARD_FIXTURE")


class Timeouts(unittest.TestCase):
    def test_a_hanging_check_times_out_and_the_others_go_on(self):
        for threads in ["1", "4"]:
            with self.subTest(threads=threads):
                began = time.monotonic()
                result = run(HAZARD, "--timeout", "0.5", "--test-threads", threads, "--exact",
                             "hazard::hangs", "hazard::passes", "hazard::runs_a_second")
                self.assertLess(time.monotonic() - began, 30)
                self.assertEqual(result.status, FAILED, result.out + result.err)
                self.assertEqual(result.verdicts(), {"hazard::hangs": "FAILED",
                                                     "hazard::passes": "ok",
                                                     "hazard::runs_a_second": "FAILED"})
                self.assertEqual(result.failure_block("hazard::hangs"), "timed out after 0.5 s")
                self.assertIn("test result: FAILED. 1 passed; 2 failed;", result.out)

    def test_the_setting_sets_the_limit_and_the_option_wins(self):
        by_setting = run(HAZARD, "--exact", "hazard::runs_a_second",
                         env={"ZOL_CHECK_TIMEOUT": "0.2"})
        self.assertEqual(by_setting.failure_block("hazard::runs_a_second"), "timed out after 0.2 s")
        option_wins = run(HAZARD, "--timeout", "30", "--exact", "hazard::runs_a_second",
                          env={"ZOL_CHECK_TIMEOUT": "0.2"})
        self.assertEqual(option_wins.status, 0, option_wins.out)

    def test_a_long_check_is_named_while_it_runs(self):
        result = run(HAZARD, "--exact", "hazard::runs_a_second",
                     env={"ZOL_CHECK_SLOW_SECONDS": "0.2"})
        self.assertEqual(result.status, 0)
        notice = "test hazard::runs_a_second has been running for over 0.2 seconds\n"
        self.assertIn(notice, result.out)
        self.assertLess(result.out.index(notice), result.out.index("test hazard::runs_a_second ..."))


class Crashes(unittest.TestCase):
    def test_the_crashing_check_is_named_and_the_process_dies_by_its_signal(self):
        cases = [("hazard::reads_null", signal.SIGSEGV, "SIGSEGV (invalid memory reference)"),
                 ("hazard::aborts", signal.SIGABRT, "SIGABRT (abort)")]
        for name, number, text in cases:
            with self.subTest(check=name):
                result = run(HAZARD, "--exact", name)
                self.assertEqual(result.status, -number, result.out + result.err)
                self.assertIn(f"hazard_fixture: {text} while running: {name}\n", result.err)

    def test_reports_written_before_a_crash_stay_valid(self):
        with tempfile.TemporaryDirectory() as folder:
            junit = os.path.join(folder, "report.xml")
            result = run(HAZARD, "--format", "json", "--junit", junit, "--test-threads", "1",
                         "--exact", "hazard::passes", "hazard::reads_null")
            self.assertEqual(result.status, -signal.SIGSEGV)
            # The runner's thread may not have reported the last events before the crash, but
            # every line it wrote is whole.
            self.assertTrue(result.out.endswith("\n"))
            events = [json.loads(line) for line in result.out.splitlines()]
            self.assertEqual(events[0]["event"], "started")
            self.assertIn("while running: hazard::reads_null\n", result.err)
            # The JUnit report is written whole at the end, so a crash leaves none, not half a one.
            self.assertEqual(os.listdir(folder), [])


class Retries(unittest.TestCase):
    def test_a_check_that_passes_on_a_retry_is_flaky(self):
        result = run(HAZARD, "--retries", "1", "--exact", "hazard::fails_once", "hazard::passes")
        self.assertEqual(result.status, 0, result.out)
        self.assertEqual(result.verdicts(), {"hazard::fails_once": "FLAKY (passed on attempt 2)",
                                             "hazard::passes": "ok"})
        block = result.out[result.out.index("\nflaky:\n"):]
        self.assertIn("---- hazard::fails_once (attempt 1) ----\nfailed at "
                      "tests/fixtures/hazard_fixture.cpp:", block)
        self.assertIn("assertion failed: attempts.fetch_add(1) > 0\n", block)
        self.assertIn("test result: ok. 1 passed; 0 failed; 1 flaky; 0 ignored;", result.out)

    def test_without_retries_it_fails(self):
        result = run(HAZARD, "--exact", "hazard::fails_once")
        self.assertEqual(result.status, FAILED)
        self.assertEqual(result.verdicts(), {"hazard::fails_once": "FAILED"})

    def test_a_check_that_fails_every_attempt_shows_each_failure(self):
        result = run(HAZARD, "--retries", "1", "--exact", "hazard::fails_twice")
        self.assertEqual(result.status, FAILED)
        self.assertIn("---- hazard::fails_twice (attempt 1) ----\n", result.out)
        self.assertIn("left: 1\n right: 3\n", result.out)
        self.assertIn("---- hazard::fails_twice (attempt 2) ----\n", result.out)
        self.assertIn("left: 2\n right: 3\n", result.out)
        self.assertIn("0 passed; 1 failed; 0 flaky;", result.out)

    def test_the_machine_readable_reports_show_the_attempts(self):
        with tempfile.TemporaryDirectory() as folder:
            junit = os.path.join(folder, "report.xml")
            result = run(HAZARD, "--retries", "2", "--format", "json", "--junit", junit,
                         "--exact", "hazard::fails_once", "hazard::fails_twice")
            self.assertEqual(result.status, 0, result.out)
            events = {e["name"]: e for e in map(json.loads, result.out.splitlines())
                      if e["type"] == "test" and e["event"] != "started"}
            self.assertEqual((events["hazard::fails_once"]["event"],
                              events["hazard::fails_once"]["attempts"],
                              len(events["hazard::fails_once"]["failures"])), ("flaky", 2, 1))
            self.assertEqual((events["hazard::fails_twice"]["event"],
                              events["hazard::fails_twice"]["attempts"],
                              len(events["hazard::fails_twice"]["failures"])), ("flaky", 3, 2))
            cases = {c.get("name"): c for c in ElementTree.parse(junit).getroot().iter("testcase")}
            self.assertEqual(len(cases["hazard::fails_once"].findall("flakyFailure")), 1)
            self.assertEqual(len(cases["hazard::fails_twice"].findall("flakyFailure")), 2)
            self.assertIsNone(cases["hazard::fails_twice"].find("failure"))


if __name__ == "__main__":
    unittest.main()
