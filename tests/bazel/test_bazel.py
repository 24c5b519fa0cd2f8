"""The Bazel build with the real Bazel, offline (run by scripts/bazel_test.sh, which writes the
offline flags first): the sharded tests pass, the 50-check fixture's 4 shards ran each of its checks
exactly once as the test.xml files Bazel keeps show, --test_filter selects as GoogleTest's filter
does and fails the target when it selects nothing, and a check that ends the process with status 0
makes Bazel report its target failed."""

import os
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUTPUT = os.path.join(ROOT, "build", "bazel")
TESTLOGS = os.path.join(OUTPUT, "testlogs")
TESTS_FAILED = 3  # Bazel's exit status when the build passed and a test failed

# Bazel's server, cache and output live under build/bazel/, never in the home folder, and it reads
# no rc file of the user's; the server ends by itself when idle.
STARTUP = ["bazel", "--nohome_rc", f"--output_user_root={os.path.join(OUTPUT, 'root')}",
           "--max_idle_secs=300"]
# Debian's Bazel turns on the sandbox's debug lines, which would fill every test log.
# Every run runs the tests again: a result cached from an earlier run would prove nothing.
TEST = ["test", "--config=offline", "--nosandbox_debug", f"--symlink_prefix={OUTPUT}/",
        "--nocache_test_results", "--test_output=errors"]


def bazel(*arguments):
    done = subprocess.run([*STARTUP, *arguments], cwd=ROOT, capture_output=True, text=True,
                          timeout=1800, check=False)
    return done.returncode, done.stdout + done.stderr


def tearDownModule():
    bazel("shutdown")


def shard_cases(target, shards):
    """{shard: names of the test cases in its test.xml} of a sharded target."""
    cases = {}
    for shard in range(1, shards + 1):
        path = os.path.join(TESTLOGS, *target.split("/"), f"shard_{shard}_of_{shards}",
                            "test.xml")
        cases[shard] = [case.get("name")
                        for case in ElementTree.parse(path).getroot().iter("testcase")]
    return cases


class Bazel(unittest.TestCase):
    def test_the_shards_of_a_target_run_each_check_exactly_once(self):
        status, output = bazel(*TEST, "//...")
        self.assertEqual(status, 0, output)
        for target, shards, names in [
                ("tests/fixtures/many_checks_50", 4,
                 [f"many::check_{i:05}" for i in range(50)]),
                ("selfcheck/selfcheck", 2, None)]:
            with self.subTest(target=target):
                cases = shard_cases(target, shards)
                ran = [name for shard in cases.values() for name in shard]
                for shard, names_of_shard in cases.items():
                    self.assertTrue(names_of_shard, f"shard {shard} ran nothing")
                self.assertEqual(len(ran), len(set(ran)), ran)
                if names is not None:
                    self.assertEqual(sorted(ran), names)

    def test_the_test_filter_selects_as_googletests_does_and_one_that_selects_nothing_fails(self):
        target = "//tests/fixtures:many_checks_50"
        status, output = bazel(*TEST, target,
                               "--test_filter=many::check_0000?:many::check_00042-*3")
        self.assertEqual(status, 0, output)
        ran = [name for shard in shard_cases("tests/fixtures/many_checks_50", 4).values()
               for name in shard]
        selected = [0, 1, 2, 4, 5, 6, 7, 8, 9, 42]
        self.assertEqual(sorted(ran), [f"many::check_{i:05}" for i in selected])
        status, output = bazel(*TEST, target, "--test_filter=many::typo")
        self.assertEqual(status, TESTS_FAILED, output)
        with open(os.path.join(TESTLOGS, "tests", "fixtures", "many_checks_50", "shard_1_of_4",
                               "test.log"), encoding="utf-8", errors="replace") as log:
            self.assertIn('the filter "many::typo" of TESTBRIDGE_TEST_ONLY selects no check',
                          log.read())

    def test_a_check_that_ends_the_process_fails_its_target(self):
        target = "//tests/fixtures:harness_ends_the_process"
        status, output = bazel(*TEST, target)
        self.assertEqual(status, TESTS_FAILED, output)
        self.assertRegex(output, target + r"\s+FAILED")
        # Failed for the file it left, not for its status, which was 0.
        with open(os.path.join(TESTLOGS, "tests", "fixtures", "harness_ends_the_process",
                               "test.log"), encoding="utf-8", errors="replace") as log:
            self.assertIn("test.exited_prematurely behind", log.read())


if __name__ == "__main__":
    unittest.main()
