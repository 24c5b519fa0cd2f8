"""--isolate: the checks run in a child process that is started again after it dies."""

import json
import os
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import support
from support import FAILED, program

HAZARD = program("ZOL_HAZARD_FIXTURE")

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

if __name__ == "__main__":
    unittest.main()
