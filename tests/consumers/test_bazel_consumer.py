"""A Bazel workspace of its own that writes checks with zol_check_test, offline (run by
scripts/bazel_test.sh, which writes the offline flags and installs the package into ZOL_PREFIX
first): once with the source tree as its repository @zol_driver, once with the Bazel files of the
installed prefix. The programs' checks all run, across the shards, and a check that ends its
process with status 0 fails its test."""

import os
import pathlib
import shutil
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
OUTPUT = ROOT / "build" / "bazel"
PREFIX = pathlib.Path(os.environ.get("ZOL_PREFIX", OUTPUT / "prefix"))
TESTS_FAILED = 3  # Bazel's exit status when the build passed and a test failed

SHARED = [f"shared::decodes/{name}" for name in ("break_on_sync", "memory_error", "none")]
FIRST = ["first::frames_an_image", "first::needs_a_board", *SHARED]
SECOND = ["second::parses_a_tile_number", *SHARED]


def workspace(name, repository):
    """A consumer workspace, build/bazel/consumers/NAME, with the project of project/ and
    @zol_driver at `repository`."""
    folder = OUTPUT / "consumers" / name
    if folder.exists():
        shutil.rmtree(folder)
    shutil.copytree(HERE / "project", folder)
    (folder / "WORKSPACE").write_text(
        f'local_repository(\n    name = "zol_driver",\n    path = "{repository}",\n)\n')
    # What a consumer's .bazelrc holds, and the offline stand-ins of this machine.
    (folder / ".bazelrc").write_text("build --cxxopt=-std=c++23 --host_cxxopt=-std=c++23\n"
                                     f"import {OUTPUT / 'offline.bazelrc'}\n")
    return folder


def bazel(folder, *arguments):
    startup = ["bazel", "--nohome_rc", f"--output_user_root={OUTPUT / 'root'}",
               "--max_idle_secs=300"]
    done = subprocess.run([*startup, *arguments], cwd=folder, capture_output=True, text=True,
                          timeout=1800, check=False)
    return done.returncode, done.stdout + done.stderr


def test_command(folder):
    return ["test", "--config=offline", "--nosandbox_debug", "--nocache_test_results",
            "--test_output=errors", f"--symlink_prefix={folder / 'bazel-'}"]


def cases(folder, target, shards):
    """The names of the checks in the test.xml files of `target`'s shards."""
    logs = folder / "bazel-testlogs" / target
    paths = ([logs / "test.xml"] if shards == 1 else
             [logs / f"shard_{k}_of_{shards}" / "test.xml" for k in range(1, shards + 1)])
    return [[case.get("name") for case in ElementTree.parse(path).iter("testcase")]
            for path in paths]


class BazelConsumer(unittest.TestCase):
    def check_workspace(self, folder):
        try:
            status, output = bazel(folder, *test_command(folder), "//:first_checks",
                                   "//:second_checks")
            self.assertEqual(status, 0, output)
            first = cases(folder, "first_checks", 2)
            self.assertTrue(all(first), first)
            self.assertEqual(sorted(sum(first, [])), sorted(FIRST))
            self.assertEqual(sorted(sum(cases(folder, "second_checks", 1), [])), sorted(SECOND))

            status, output = bazel(folder, *test_command(folder), "//:ends_the_process")
            self.assertEqual(status, TESTS_FAILED, output)
            self.assertRegex(output, r"//:ends_the_process\s+FAILED")
            log = (folder / "bazel-testlogs" / "ends_the_process" / "test.log").read_text(
                encoding="utf-8", errors="replace")
            self.assertIn("test.exited_prematurely behind", log)
        finally:
            bazel(folder, "shutdown")

    def test_the_source_tree_as_the_repository(self):
        self.check_workspace(workspace("source", ROOT))

    def test_an_installed_prefix_as_the_repository(self):
        self.check_workspace(workspace("prefix", PREFIX / "share" / "zol_driver" / "bazel"))


if __name__ == "__main__":
    unittest.main()
