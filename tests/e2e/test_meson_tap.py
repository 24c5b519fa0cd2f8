"""Meson's test harness reads a check program's TAP (--format tap): the small project in
tests/tap_meson registers the fixture with `protocol: 'tap'`, and Meson's own log names each check
with its result."""

import os
import subprocess
import tempfile
import unittest

import junitparser

from support import program

FIXTURE = program("ZOL_RUNNER_FIXTURE")
PROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tap_meson")


def meson_test(folder, checks):
    """Sets up the project for `checks` in `folder` and runs its test: Meson's exit status, and
    {check name: "passed", "failed" or "skipped"} from the log Meson writes."""
    build = os.path.join(folder, "build")
    subprocess.run(["meson", "setup", build, PROJECT, f"-Dcheck_program={FIXTURE}",
                    "-Dchecks=" + ",".join(checks)], capture_output=True, check=True)
    tested = subprocess.run(["meson", "test", "-C", build], capture_output=True, check=False)
    log = os.path.join(build, "meson-logs", "testlog.junit.xml")
    results = {}
    for suite in junitparser.JUnitXml.fromfile(log):
        for case in suite:
            # Meson names a test point as the TAP line does after "ok": "2 - NAME".
            name = case.name.split(" - ", 1)[1]
            kinds = {type(r) for r in case.result}
            results[name] = ("failed" if kinds & {junitparser.Failure, junitparser.Error}
                             else "skipped" if junitparser.Skipped in kinds else "passed")
    return tested.returncode, results


class MesonReadsTap(unittest.TestCase):
    def test_a_failing_check_is_reported_by_name(self):
        with tempfile.TemporaryDirectory() as folder:
            status, results = meson_test(folder, ["fixture::passes", "fixture::fails_equality",
                                                  "fixture::ignored_check"])
        self.assertNotEqual(status, 0)
        self.assertEqual(results, {"fixture::passes": "passed",
                                   "fixture::fails_equality": "failed",
                                   "fixture::ignored_check": "skipped"})

    def test_a_run_without_failures_passes(self):
        with tempfile.TemporaryDirectory() as folder:
            status, results = meson_test(folder, ["fixture::passes", "fixture::ignored_check"])
        self.assertEqual(status, 0)
        self.assertEqual(results, {"fixture::passes": "passed", "fixture::ignored_check": "skipped"})


if __name__ == "__main__":
    unittest.main()
