"""What the runner does with checks that hang, crash, end the process, run long or fail only
sometimes, and with a run that is interrupted."""

import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree

from support import FAILED, Run, check_json_lines, check_junit_file, environment_with, program, run

HAZARD = program("ZOL_HAZARD_FIXTURE")
RUNNER = program("ZOL_RUNNER_FIXTURE")
REFUSED = {"FIXTURE_REFUSE_THREADS": "1"}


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

    def test_the_limit_is_each_attempts_and_the_earlier_failures_stay(self):
        for threads in ["1", "4"]:
            with self.subTest(threads=threads):
                result = run(HAZARD, "--timeout", "0.5", "--retries", "2", "--test-threads",
                             threads, "--exact", "hazard::fails_then_hangs", "hazard::passes")
                self.assertEqual(result.status, FAILED, result.out + result.err)
                self.assertEqual(result.verdicts(), {"hazard::fails_then_hangs": "FAILED",
                                                     "hazard::passes": "ok"})
                self.assertIn("\n---- hazard::fails_then_hangs (attempt 1) ----\nfailed at ",
                              result.out)
                self.assertEqual(result.failure_block("hazard::fails_then_hangs (attempt 2)"),
                                 "timed out after 0.5 s")

    def test_without_worker_threads_the_limit_cannot_be_enforced_and_says_so(self):
        cases = [(["--timeout", "5"], {}), ([], {"ZOL_CHECK_TIMEOUT": "5"})]
        for arguments, env in cases:
            with self.subTest(arguments=arguments, env=env):
                result = run(RUNNER, *arguments, "passes", env={**REFUSED, **env})
                self.assertEqual(result.status, 0, result.out + result.err)
                self.assertEqual(result.err,
                                 "runner_fixture: --timeout cannot be enforced in this run: no "
                                 "worker thread could start, so the checks run on the runner's "
                                 "own thread\n")
        with_threads = run(RUNNER, "--timeout", "5", "passes")
        self.assertEqual((with_threads.status, with_threads.err), (0, ""))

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


# How a check can end the process: the line on stderr before the checks running at that moment,
# and the process's status (a negative status: killed by that signal).
ENDINGS = [
    ("hazard::reads_null", "SIGSEGV (invalid memory reference)", -signal.SIGSEGV),
    ("hazard::aborts", "SIGABRT (abort)", -signal.SIGABRT),
    ("hazard::overflows_stack", "SIGSEGV (invalid memory reference)", -signal.SIGSEGV),
    ("hazard::exits_0", "exit(0) called", FAILED),
    ("hazard::exits_3", "exit(3) called", FAILED),
    ("hazard::quick_exits", "quick_exit called", FAILED),
]
# ThreadSanitizer's _exit sleeps a second before its last look, then reports each worker that
# finished meanwhile, never joined, as a leaked thread and changes the status: a check that ends
# the process ends it while other workers run, so these runs turn that sleep off (other builds
# ignore the setting).
NO_SLEEP_AT_EXIT = {"TSAN_OPTIONS": ":".join(
    filter(None, [os.environ.get("TSAN_OPTIONS"), "atexit_sleep_ms=0"]))}
# Alone on one worker, beside another check on several, and on the runner's own thread.
THREADINGS = [("one worker", ["--test-threads", "1"], {}),
              ("several workers", ["--test-threads", "4", "hazard::runs_a_second"], {}),
              ("no worker", [], REFUSED)]


class EndingTheProcess(unittest.TestCase):
    def test_the_check_that_ends_the_process_is_named_and_the_run_fails(self):
        for name, what, status in ENDINGS:
            for threading, arguments, env in THREADINGS:
                with self.subTest(check=name, threads=threading):
                    result = run(HAZARD, "--exact", name, *arguments,
                                 env={**env, **NO_SLEEP_AT_EXIT})
                    self.assertEqual(result.status, status, result.out + result.err)
                    line = re.search(f"^hazard_fixture: {re.escape(what)} while running: (.*)\n",
                                     result.err, re.MULTILINE)
                    self.assertIsNotNone(line, result.err)
                    self.assertIn(name, line.group(1).split(", "))
                    self.assertNotIn("test result:", result.out)

    def test_exit_after_the_run_keeps_its_status(self):
        result = run(HAZARD, "--exact", "hazard::passes")
        self.assertEqual((result.status, result.err), (0, ""))


class Crashes(unittest.TestCase):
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


def start(*arguments, env=None, ignoring=None):
    """The hazard fixture started with `arguments`, its output and errors read through pipes; with
    the signal `ignoring` ignored, as `nohup` ignores SIGHUP."""
    def ignore():
        signal.signal(ignoring, signal.SIG_IGN)
    return subprocess.Popen([HAZARD, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            encoding="utf-8", errors="surrogateescape", env=environment_with(env),
                            preexec_fn=ignore if ignoring else None)


def settle():
    """Waits until the runner's thread is surely past starting the worker that announced itself.
    ThreadSanitizer's runtime can lose a signal that reaches a thread while it starts another
    (a program of a few lines shows it); the runner has nothing to do with that."""
    time.sleep(0.2)


def open_and_read(path):
    """What the file at `path` holds, read to its end."""
    with open(path, encoding="utf-8") as reader:
        return reader.read()


def finish(process):
    """The status, standard output and standard error of `process`, once it has ended."""
    out, err = process.communicate(timeout=60)
    return process.returncode, out, err


class Interrupts(unittest.TestCase):
    def interrupted(self, folder, sent, *arguments, env=None):
        """Interrupts a run of `arguments` by each signal in `sent` once hazard::announces_then_hangs
        has started; its JUnit report is to be `folder`/report.xml."""
        process = start("--junit", os.path.join(folder, "report.xml"), "--exact", *arguments,
                        env=env)
        self.assertEqual(process.stderr.readline(), "hazard::announces_then_hangs has started\n")
        settle()
        for number in sent:
            process.send_signal(number)
            time.sleep(0.1)
        return finish(process)

    def test_the_run_ends_with_a_whole_report_and_dies_by_the_signal(self):
        for number in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]:
            with self.subTest(signal=number.name), tempfile.TemporaryDirectory() as folder:
                status, out, err = self.interrupted(
                    folder, [number], "hazard::announces_then_hangs", "hazard::passes",
                    "hazard::runs_a_second", "--test-threads", "1")
                self.assertEqual(status, -number, out + err)
                self.assertIn("test hazard::announces_then_hangs ... FAILED\n", out)
                self.assertIn(f"\n---- hazard::announces_then_hangs ----\ninterrupted by {number.name}\n",
                              out)
                self.assertIn(f"\n2 checks did not run: the run was interrupted by {number.name}\n",
                              out)
                self.assertRegex(out, r"\ntest result: FAILED\. 0 passed; 1 failed; 0 ignored; "
                                 rf"\d+ filtered out; 2 not run; interrupted by {number.name}; "
                                 r"finished in \d+\.\d\ds\n\n$")
                # The JUnit file is whole, and no temporary is left beside it.
                self.assertEqual(os.listdir(folder), ["report.xml"])
                cases = {c.get("name"): c for c in ElementTree.parse(
                    os.path.join(folder, "report.xml")).getroot().iter("testcase")}
                self.assertEqual(cases["hazard::announces_then_hangs"].find("failure").get("message"),
                                 f"interrupted by {number.name}")
                for name in ["hazard::passes", "hazard::runs_a_second"]:
                    self.assertEqual(cases[name].find("skipped").get("message"),
                                     "not run: the run was interrupted")

    def test_the_json_summary_says_the_run_was_interrupted(self):
        with tempfile.TemporaryDirectory() as folder:
            status, out, err = self.interrupted(folder, [signal.SIGTERM], "--format", "json",
                                                "hazard::announces_then_hangs", "hazard::passes",
                                                "--test-threads", "1")
            self.assertEqual(status, -signal.SIGTERM, out + err)
            check_json_lines(out)
            check_junit_file(os.path.join(folder, "report.xml"))
            summary = json.loads(out.splitlines()[-1])
            self.assertEqual((summary["event"], summary["interrupted"], summary["failed"],
                              summary["not_run"]), ("failed", "SIGTERM", 1, 1))

    def test_a_second_interrupt_ends_the_process_at_once(self):
        # On the runner's own thread, the first interrupt waits for the running check to return.
        with tempfile.TemporaryDirectory() as folder:
            began = time.monotonic()
            status, out, err = self.interrupted(folder, [signal.SIGINT, signal.SIGINT],
                                                "hazard::announces_then_hangs", env=REFUSED)
            self.assertLess(time.monotonic() - began, 30)
            self.assertEqual(status, -signal.SIGINT, out + err)
            self.assertNotIn("test result:", out)
            self.assertEqual(os.listdir(folder), [])

    def test_an_interrupt_ignored_at_start_stays_ignored(self):
        # As under nohup: the run goes on, and so does the check process of an isolated run.
        for isolate in [[], ["--isolate"]]:
            with self.subTest(isolate=isolate):
                process = start(*isolate, "--exact", "hazard::announces_then_runs_a_second",
                                ignoring=signal.SIGHUP)
                self.assertEqual(process.stderr.readline(),
                                 "hazard::announces_then_runs_a_second has started\n")
                settle()
                process.send_signal(signal.SIGHUP)
                status, out, err = finish(process)
                self.assertEqual(status, 0, out + err)
                self.assertEqual(Run(status, out, err).verdicts(),
                                 {"hazard::announces_then_runs_a_second": "ok"})
                self.assertNotIn("interrupted", out)

    def test_one_signal_delivered_twice_is_one_interrupt(self):
        # GNU timeout signals the program, then its process group: the program gets SIGTERM twice.
        # Fifty runs of each kind, all at once, so that the machine's load sets some deliveries
        # apart; the timeout leaves them time to start under a sanitizer.
        kinds = {"in process": [], "isolated": ["--isolate"]}
        with tempfile.TemporaryDirectory() as folder:
            reports = {kind: [os.path.join(folder, f"{kind}.{n}.xml") for n in range(50)]
                       for kind in kinds}
            runs = {kind: [subprocess.Popen(
                ["timeout", "--preserve-status", "-s", "TERM", "1", HAZARD, *kinds[kind],
                 "--format", "json", "--junit", report, "--test-threads", "1", "--exact",
                 "hazard::announces_then_hangs", "hazard::passes"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, encoding="utf-8",
                env=environment_with(None)) for report in reports[kind]] for kind in kinds}
            ended = {kind: [(process.communicate(timeout=60), process.returncode)
                            for process in runs[kind]] for kind in kinds}
            for kind in kinds:
                with self.subTest(kind):
                    for report, ((out, err), status) in zip(reports[kind], ended[kind]):
                        self.assertIn("hazard::announces_then_hangs has started\n", err,
                                      "the signal came before the run began")
                        check_json_lines(out)
                        summary = json.loads(out.splitlines()[-1])
                        # The summary, its interrupted field and the way the process ended agree.
                        self.assertEqual((summary["event"], summary.get("interrupted"), status),
                                         ("failed", "SIGTERM", 128 + signal.SIGTERM), out + err)
                        check_junit_file(report)
            # Every JUnit file is in place, and no temporary is left beside them.
            self.assertEqual(sorted(os.listdir(folder)),
                             sorted(os.path.basename(report) for kind in kinds
                                    for report in reports[kind]))

    def late(self, folder, sent, *arguments):
        """A run of hazard::passes whose JUnit file goes to a FIFO, which it opens once its summary
        is out: each signal in `sent` comes after the summary, before the FIFO has a reader.
        Returns the summary, the JUnit file read from the FIFO, and how the process ended."""
        fifo = os.path.join(folder, "report.xml")
        os.mkfifo(fifo)
        process = start(*arguments, "--format", "json", "--junit", fifo, "--exact",
                        "hazard::passes")
        lines = iter(process.stdout.readline, "")
        summary = next(json.loads(line) for line in lines
                       if line.startswith('{"type":"suite","event":"') and '"started"' not in line)
        for number in sent:
            process.send_signal(number)
            time.sleep(0.1)
        read = []
        reader = threading.Thread(target=lambda: read.append(open_and_read(fifo)))
        reader.start()
        ended = finish(process)
        # A run that died before it opened the FIFO leaves the reader waiting for a writer.
        while reader.is_alive():
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                time.sleep(0.01)
            reader.join(0.01)
        return summary, read[0], ended

    def test_an_interrupt_after_the_last_result_changes_nothing_the_summary_says(self):
        for isolate in [[], ["--isolate"]]:
            with self.subTest(isolate=isolate), tempfile.TemporaryDirectory() as folder:
                summary, junit, (status, out, err) = self.late(folder, [signal.SIGTERM], *isolate)
                self.assertEqual((summary["event"], summary.get("interrupted"), status),
                                 ("ok", None, 0), out + err)
                written = os.path.join(folder, "written.xml")
                with open(written, "w", encoding="utf-8") as copy:
                    copy.write(junit)
                self.assertEqual(len(check_junit_file(written)), 1)

    def test_a_second_interrupt_after_the_last_result_fails_the_run_without_dying_by_it(self):
        # The summary said "ok"; the JUnit file is not written: the run fails, and says why.
        for isolate in [[], ["--isolate"]]:
            with self.subTest(isolate=isolate), tempfile.TemporaryDirectory() as folder:
                summary, junit, (status, out, err) = self.late(
                    folder, [signal.SIGTERM, signal.SIGINT], *isolate)
                self.assertEqual((summary["event"], status, junit), ("ok", FAILED, ""), out + err)
                self.assertRegex(err, r"^hazard_fixture: interrupted by SIG(INT|TERM) while the "
                                      r"reports were written: they may not be whole\n$")

    def test_without_workers_the_running_check_ends_before_the_run_does(self):
        with tempfile.TemporaryDirectory() as folder:
            process = start("--junit", os.path.join(folder, "report.xml"), "--exact",
                            "hazard::announces_then_runs_a_second", "hazard::runs_a_second",
                            env=REFUSED)
            self.assertEqual(process.stderr.readline(),
                             "hazard::announces_then_runs_a_second has started\n")
            settle()
            process.send_signal(signal.SIGINT)
            status, out, err = finish(process)
            self.assertEqual(status, -signal.SIGINT, out + err)
            self.assertEqual(Run(status, out, err).verdicts(),
                             {"hazard::announces_then_runs_a_second": "ok"})
            self.assertIn("1 passed; 0 failed; 0 ignored; 24 filtered out; 1 not run; interrupted "
                          "by SIGINT;", out)
            self.assertEqual(os.listdir(folder), ["report.xml"])


if __name__ == "__main__":
    unittest.main()
