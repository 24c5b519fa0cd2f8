"""Meson's test harness reads a check program's TAP (--format tap): the small project in
tests/tap_meson registers the fixture with `protocol: 'tap'`, and Meson's own log names each check
with its result."""

import os
import subprocess
import tempfile
import unittest

import junitparser

from support import environment_with, program

FIXTURE = program("ZOL_RUNNER_FIXTURE")
HAZARD = program("ZOL_HAZARD_FIXTURE")
PROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tap_meson")


def meson_test(folder, checks, fixture=FIXTURE, env=None):
    """Sets up the project for `checks` of `fixture` in `folder` and runs its test, with `env`
    added to the environment: Meson's exit status, {check name: "passed", "failed" or "skipped"}
    from the log Meson writes, and the lines of its output that say it met a line of the stream
    that is not TAP."""
    build = os.path.join(folder, "build")
    subprocess.run(["meson", "setup", build, PROJECT, f"-Dcheck_program={fixture}",
                    "-Dchecks=" + ",".join(checks)], capture_output=True, check=True)
    tested = subprocess.run(["meson", "test", "-C", build], capture_output=True, check=False,
                            encoding="utf-8", errors="replace", env=environment_with(env))
    unknown = [line for line in tested.stdout.splitlines() if "UNKNOWN" in line]
    log = os.path.join(build, "meson-logs", "testlog.junit.xml")
    results = {}
    for suite in junitparser.JUnitXml.fromfile(log):
        for case in suite:
            # Meson names a test point as the TAP line does after "ok": "2 - NAME".
            name = case.name.split(" - ", 1)[1]
            kinds = {type(r) for r in case.result}
            results[name] = ("failed" if kinds & {junitparser.Failure, junitparser.Error}
                             else "skipped" if junitparser.Skipped in kinds else "passed")
    return tested.returncode, results, unknown


class MesonReadsTap(unittest.TestCase):
    def test_a_failing_check_is_reported_by_name(self):
        with tempfile.TemporaryDirectory() as folder:
            status, results, unknown = meson_test(folder, ["fixture::passes",
                                                           "fixture::fails_equality",
                                                           "fixture::ignored_check"])
        self.assertNotEqual(status, 0)
        self.assertEqual(unknown, [])
        self.assertEqual(results, {"fixture::passes": "passed",
                                   "fixture::fails_equality": "failed",
                                   "fixture::ignored_check": "skipped"})

    def test_a_run_without_failures_passes(self):
        with tempfile.TemporaryDirectory() as folder:
            status, results, unknown = meson_test(folder, ["fixture::passes",
                                                           "fixture::ignored_check"])
        self.assertEqual(status, 0)
        self.assertEqual(unknown, [])
        self.assertEqual(results, {"fixture::passes": "passed", "fixture::ignored_check": "skipped"})

    def test_an_isolated_run_whose_checks_run_again_alone_stays_tap(self):
        # Both run when one aborts, and each runs again alone: the notices are TAP comments.
        with tempfile.TemporaryDirectory() as folder:
            status, results, unknown = meson_test(
                folder, ["hazard::aborts_late", "hazard::runs_a_second"], fixture=HAZARD,
                env={"ZOL_CHECK_ISOLATE": "1", "ZOL_CHECK_THREADS": "2",
                     "TSAN_OPTIONS": os.environ.get("TSAN_OPTIONS", "") + ":report_thread_leaks=0"})
        self.assertNotEqual(status, 0)
        self.assertEqual(unknown, [])
        self.assertEqual(results, {"hazard::aborts_late": "failed",
                                   "hazard::runs_a_second": "passed"})


if __name__ == "__main__":
    unittest.main()
