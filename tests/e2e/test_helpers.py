"""The helpers a check starts, as programs or forked, in each way the checks run: they end as they
would outside a run, and start with the signal mask and the ignored signals of the program."""

import signal
import subprocess
import unittest

from support import environment_with, program, run

HELPERS = program("ZOL_HELPERS_FIXTURE")

# Where the checks run: on the workers, in the child of an isolated run, on the runner's own thread.
MODES = [("workers", [], None), ("isolated", ["--isolate"], None),
         ("runner's thread", [], {"FIXTURE_REFUSE_THREADS": "1"})]


def started_as_a_user_might():
    """A start a program may be given: a signal blocked, and SIGHUP ignored, as nohup does."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGUSR2, signal.SIG_IGN)


# Signals 32 and 33, the C library's own, which no program can set: its posix_spawn ignores them
# in the program it starts, such as the child of an isolated run.
C_LIBRARY_SIGNALS = (1 << 31) | (1 << 32)


def signal_state(text):
    """{"SigBlk": mask, "SigIgn": mask} from the lines of /proc/PID/status in `text`, without the C
    library's own signals."""
    state = {}
    for line in text.splitlines():
        name, _, value = line.partition(":\t")
        if name in ("SigBlk", "SigIgn"):
            state[name] = int(value, 16) & ~C_LIBRARY_SIGNALS
    return state


class Helpers(unittest.TestCase):
    def test_a_helper_ends_as_it_would_outside_a_run(self):
        for mode, arguments, env in MODES:
            with self.subTest(mode):
                result = run(HELPERS, *arguments, "--exact", "helpers::end_as_they_would_alone",
                             env=env)
                self.assertEqual(result.status, 0, result.out + result.err)
                # A forked helper's crash or exit is not the run's.
                self.assertNotIn("while running", result.err)

    def test_a_helper_starts_with_the_programs_signal_mask_and_ignored_signals(self):
        alone = subprocess.run(["/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"],
                               capture_output=True, encoding="utf-8", check=True,
                               preexec_fn=started_as_a_user_might)
        expected = signal_state(alone.stdout)
        self.assertEqual(len(expected), 2)
        self.assertNotEqual(expected["SigBlk"], 0)
        for mode, arguments, env in MODES:
            with self.subTest(mode):
                done = subprocess.run([HELPERS, *arguments, "--exact",
                                       "helpers::shows_its_signal_state"],
                                      capture_output=True, encoding="utf-8", timeout=60,
                                      env=environment_with(env), check=False,
                                      preexec_fn=started_as_a_user_might)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(signal_state(done.stdout), expected)


if __name__ == "__main__":
    unittest.main()
