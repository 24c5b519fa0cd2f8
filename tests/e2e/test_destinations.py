"""Where the runner's output goes, and what a run says when it cannot get there: the exit status is
0 only when every selected check passed and everything the run was asked to write was written
whole; a failed write gives 101 and one line on stderr with the OS's reason."""

import json
import os
import resource
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree

from support import FAILED, program

FIXTURE = program("ZOL_RUNNER_FIXTURE")
FLOOD = program("ZOL_FLOOD_FIXTURE")
PASSING = ["--exact", "fixture::passes"]


def environment():
    return {k: v for k, v in os.environ.items() if k != "ZOL_CHECK_THREADS"}


def ignore_pipe_and_size_signals():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def run_to(stdout, arguments, command=(FIXTURE,), before=None):
    """Runs `command` with `arguments` and standard output on `stdout`; the status and stderr."""
    done = subprocess.run([*command, *arguments], stdout=stdout, stderr=subprocess.PIPE,
                          encoding="utf-8", errors="surrogateescape", env=environment(),
                          preexec_fn=before, timeout=60, check=False)
    return done.returncode, done.stderr


def is_report(path):
    """True when `path` holds a whole JUnit report of the passing check."""
    root = ElementTree.parse(path).getroot()
    return [case.get("name") for case in root.iter("testcase")] == ["fixture::passes"]


def drop_file_permission_override():
    """As root, the command line that runs without the power to ignore file permissions."""
    if os.geteuid() != 0:
        return ()
    return ("setpriv", "--bounding-set=-dac_override,-dac_read_search", "--")


class StandardOutput(unittest.TestCase):
    def test_a_report_that_cannot_be_written_fails_the_run_with_the_reason(self):
        def closed():
            os.close(1)

        def limited():
            ignore_pipe_and_size_signals()
            resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))

        with tempfile.TemporaryDirectory() as folder:
            cases = [
                ("closed", PASSING, subprocess.DEVNULL, closed,
                 "the report to standard output: Bad file descriptor"),
                ("full", PASSING, "/dev/full", None,
                 "the report to standard output: No space left on device"),
                ("broken pipe", PASSING, "pipe", ignore_pipe_and_size_signals,
                 "the report to standard output: Broken pipe"),
                ("size limit", PASSING, os.path.join(folder, "out.txt"), limited,
                 "the report to standard output: File too large"),
                ("--list", ["--list"], "/dev/full", None,
                 "the list of checks to standard output: No space left on device"),
                ("--help", ["--help"], "/dev/full", None,
                 "the usage to standard output: No space left on device"),
            ]
            for what, arguments, destination, before, line in cases:
                with self.subTest(what):
                    if destination == "pipe":
                        reader, writer = os.pipe()
                        os.close(reader)  # the reader went away
                        status, err = run_to(writer, arguments, before=before)
                        os.close(writer)
                    elif isinstance(destination, str):
                        with open(destination, "w", encoding="utf-8") as out:
                            status, err = run_to(out, arguments, before=before)
                    else:
                        status, err = run_to(destination, arguments, before=before)
                    self.assertEqual((status, err),
                                     (FAILED, f"runner_fixture: cannot write {line}\n"))
            # The size limit cut the report; nothing else was left beside it.
            self.assertEqual(os.listdir(folder), ["out.txt"])
            self.assertEqual(os.path.getsize(os.path.join(folder, "out.txt")), 64)

    def test_with_stderr_gone_too_the_status_still_says_it(self):
        with open("/dev/full", "w", encoding="utf-8") as full:
            done = subprocess.run([FIXTURE, *PASSING], stdout=full, stderr=subprocess.DEVNULL,
                                  env=environment(), preexec_fn=lambda: os.close(2), timeout=60,
                                  check=False)
        self.assertEqual(done.returncode, FAILED)

    def test_a_report_written_whole_leaves_the_status_to_the_checks(self):
        for arguments, expected in [(PASSING, 0), (["--exact", "fixture::fails_condition"], FAILED),
                                    (["--list"], 0), (["--help"], 0)]:
            with self.subTest(arguments=arguments):
                self.assertEqual(run_to(subprocess.DEVNULL, arguments), (expected, ""))


class JUnitDestinations(unittest.TestCase):
    """--junit: each kind of path, the status and stderr line, and what the file system holds."""

    def test_each_kind_of_path(self):
        cases = [self.device, self.fifo, self.dev_stdout, self.symlink, self.planted_temporary,
                 self.read_only_folder, self.missing_folder, self.same_file_as_stdout,
                 self.size_limit, self.kept_rights, self.read_only_file]
        for case in cases:
            with self.subTest(case.__name__), tempfile.TemporaryDirectory() as folder:
                try:
                    case(folder)
                finally:
                    os.chmod(folder, 0o700)

    # A runner that replaced what it should not would, as root, replace the machine's /dev/null
    # and /dev/stdout: the cases use nodes of their own where they can, made the same way.
    def device(self, folder):
        device = "/dev/null"
        if os.geteuid() == 0:
            device = os.path.join(folder, "null")
            os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        self.assertEqual(run_to(subprocess.DEVNULL, ["--junit", device, *PASSING]), (0, ""))
        self.assertTrue(stat.S_ISCHR(os.lstat(device).st_mode))
        self.assertEqual(os.listdir(folder), ["null"] if device != "/dev/null" else [])

    def fifo(self, folder):
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo)
        received = []

        def read():
            with open(fifo, "rb") as pipe:
                received.append(pipe.read())

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        result = run_to(subprocess.DEVNULL, ["--junit", fifo, *PASSING])
        reader.join(timeout=30)
        self.assertEqual(result, (0, ""))
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertEqual(os.listdir(folder), ["fifo"])
        root = ElementTree.fromstring(received[0])
        self.assertEqual([c.get("name") for c in root.iter("testcase")], ["fixture::passes"])

    def dev_stdout(self, folder):
        stdout = os.path.join(folder, "stdout")
        os.symlink("/proc/self/fd/1", stdout)  # what /dev/stdout is
        done = subprocess.run([FIXTURE, "--junit", stdout, *PASSING], capture_output=True,
                              env=environment(), timeout=60, check=False)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(os.readlink(stdout), "/proc/self/fd/1")
        self.assertEqual(os.listdir(folder), ["stdout"])
        # The report, then the JUnit file after it, on the same pipe.
        report, xml = done.stdout.split(b"<?xml", 1)
        self.assertIn(b"test result: ok.", report)
        self.assertEqual(ElementTree.fromstring(b"<?xml" + xml).tag, "testsuites")

    def symlink(self, folder):
        os.mkdir(os.path.join(folder, "sub"))
        target = os.path.join(folder, "sub", "target.xml")
        with open(target, "w", encoding="utf-8") as old:
            old.write("old contents, longer than nothing")
        link = os.path.join(folder, "link.xml")
        os.symlink("sub/target.xml", link)
        self.assertEqual(run_to(subprocess.DEVNULL, ["--junit", link, *PASSING]), (0, ""))
        self.assertEqual(os.readlink(link), "sub/target.xml")
        self.assertTrue(is_report(target))
        self.assertEqual(sorted(os.listdir(folder)), ["link.xml", "sub"])
        self.assertEqual(os.listdir(os.path.join(folder, "sub")), ["target.xml"])

    def planted_temporary(self, folder):
        # Where the temporary's name used to be fixed, another user plants a link to a victim.
        report = os.path.join(folder, "report.xml")
        victim = os.path.join(folder, "victim")
        with open(victim, "w", encoding="utf-8") as file:
            file.write("precious")
        os.symlink(victim, report + ".partial")
        self.assertEqual(run_to(subprocess.DEVNULL, ["--junit", report, *PASSING]), (0, ""))
        with open(victim, encoding="utf-8") as file:
            self.assertEqual(file.read(), "precious")
        self.assertTrue(is_report(report))
        self.assertEqual(sorted(os.listdir(folder)),
                         ["report.xml", "report.xml.partial", "victim"])

    def read_only_folder(self, folder):
        report = os.path.join(folder, "report.xml")
        os.chmod(folder, 0o555)
        command = (*drop_file_permission_override(), FIXTURE)
        self.assertEqual(run_to(subprocess.DEVNULL, ["--junit", report, *PASSING], command=command),
                         (FAILED, f'runner_fixture: cannot write the JUnit report to "{report}": '
                                  "Permission denied\n"))
        self.assertEqual(os.listdir(folder), [])

    def missing_folder(self, folder):
        report = os.path.join(folder, "missing", "report.xml")
        self.assertEqual(run_to(subprocess.DEVNULL, ["--junit", report, *PASSING]),
                         (FAILED, f'runner_fixture: cannot write the JUnit report to "{report}": '
                                  "No such file or directory\n"))
        self.assertEqual(os.listdir(folder), [])

    def same_file_as_stdout(self, folder):
        report = os.path.join(folder, "report.xml")
        with open(report, "w", encoding="utf-8") as out:
            result = run_to(out, ["--junit", report, *PASSING])
        self.assertEqual(result, (FAILED, f'runner_fixture: cannot write the JUnit report to "{report}": '
                                          "it is the file that standard output goes to\n"))
        self.assertEqual(os.path.getsize(report), 0)  # refused before anything ran
        self.assertEqual(os.listdir(folder), ["report.xml"])

    # An old report that the cases below replace, or must leave as it was.
    @staticmethod
    def old_report(folder, mode):
        report = os.path.join(folder, "report.xml")
        with open(report, "w", encoding="utf-8") as old:
            old.write("the old report")
        os.chmod(report, mode)
        return report

    def assert_old_report_kept(self, folder, report):
        with open(report, encoding="utf-8") as kept:
            self.assertEqual(kept.read(), "the old report")
        self.assertEqual(os.listdir(folder), ["report.xml"])

    def size_limit(self, folder):
        # The write fails late, once part of the report is in the temporary: the temporary goes,
        # and the old report stays as it was.
        report = self.old_report(folder, 0o644)

        def limited():
            ignore_pipe_and_size_signals()
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))

        self.assertEqual(run_to(subprocess.DEVNULL, ["--junit", report, *PASSING], before=limited),
                         (FAILED, f'runner_fixture: cannot write the JUnit report to "{report}": '
                                  "File too large\n"))
        self.assert_old_report_kept(folder, report)

    def kept_rights(self, folder):
        # The report replaces the old one with the old one's mode, whatever the umask.
        report = self.old_report(folder, 0o640)
        self.assertEqual(run_to(subprocess.DEVNULL, ["--junit", report, *PASSING],
                                before=lambda: os.umask(0o077)), (0, ""))
        self.assertTrue(is_report(report))
        self.assertEqual(stat.S_IMODE(os.stat(report).st_mode), 0o640)

    def read_only_file(self, folder):
        # A report the run may not write is refused as cp refuses it, though the folder would let
        # it be replaced.
        report = self.old_report(folder, 0o444)
        command = (*drop_file_permission_override(), FIXTURE)
        self.assertEqual(run_to(subprocess.DEVNULL, ["--junit", report, *PASSING], command=command),
                         (FAILED, f'runner_fixture: cannot write the JUnit report to "{report}": '
                                  "Permission denied\n"))
        self.assert_old_report_kept(folder, report)

    def test_concurrent_runs_on_one_path_each_leave_a_whole_file(self):
        with tempfile.TemporaryDirectory() as folder:
            report = os.path.join(folder, "report.xml")
            for attempt in range(60):
                runs = [subprocess.Popen([FIXTURE, "--junit", report, *PASSING],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                         env=environment()) for _ in range(2)]
                for each in runs:
                    _, err = each.communicate(timeout=60)
                    self.assertEqual((each.returncode, err), (0, b""), attempt)
                self.assertTrue(is_report(report), attempt)
                self.assertEqual(os.listdir(folder), ["report.xml"], attempt)


class CrashOutput(unittest.TestCase):
    def test_a_crash_while_the_report_goes_out_leaves_whole_lines(self):
        # Nobody reads the pipe at first, so the runner is inside a write when the check crashes.
        for report_format in ["json", "pretty"]:
            with self.subTest(format=report_format):
                process = subprocess.Popen(
                    [FLOOD, "--format", report_format, "--test-threads", "4", "--skip",
                     "flood::crashes_at_once"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=environment())
                time.sleep(1.0)
                out, err = process.communicate(timeout=60)
                self.assertEqual(process.returncode, -signal.SIGSEGV, err)
                self.assertIn(b"while running: flood::crashes_later", err)
                self.assertTrue(out.endswith(b"\n"), out[-200:])
                if report_format == "json":
                    events = [json.loads(line) for line in out.splitlines()]
                    self.assertIn({"type": "test", "event": "started",
                                   "name": "flood::crashes_later"}, events)

    def test_the_crashing_check_is_named_on_the_report_before_the_process_dies(self):
        for attempt in range(20):
            process = subprocess.run([FLOOD, "--format", "json", "--exact",
                                      "flood::crashes_at_once"], capture_output=True,
                                     env=environment(), timeout=60, check=False)
            self.assertEqual(process.returncode, -signal.SIGSEGV, attempt)
            events = [json.loads(line) for line in process.stdout.splitlines()]
            self.assertEqual(events[-1], {"type": "test", "event": "started",
                                          "name": "flood::crashes_at_once"}, attempt)


if __name__ == "__main__":
    unittest.main()
