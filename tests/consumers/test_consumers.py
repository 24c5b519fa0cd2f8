"""Projects of their own that write checks with the installed package, as the README tells: the
project in project/ built with CMake (two programs that share checks, registered with CTest under
prefixes, with arguments, properties, a working folder and a discovery time limit), with make and
pkg-config, and with Meson, whose harness reads the exit status and the TAP report.

CTest hands over: ZOL_PREFIX (the installed package), ZOL_WORK (a scratch folder), ZOL_CXX and
ZOL_CXX_FLAGS (the build's compiler and flags), ZOL_CMAKE and ZOL_CTEST.
"""

import json
import os
import pathlib
import shutil
import subprocess
import unittest

PROJECT = pathlib.Path(__file__).resolve().parent / "project"
PREFIX = pathlib.Path(os.environ.get("ZOL_PREFIX", "/nonexistent"))
WORK = pathlib.Path(os.environ.get("ZOL_WORK", "/nonexistent"))
CXX = os.environ.get("ZOL_CXX", "c++")
FLAGS = os.environ.get("ZOL_CXX_FLAGS", "")

# The checks of the first program, and those of the second, with their verdict.
SHARED = {f"shared::decodes/{name}": "ok" for name in ("none", "break_on_sync", "memory_error")}
FIRST = {"first::frames_an_image": "ok", "first::needs_a_board": "ignored", **SHARED}
SECOND = {"second::parses_a_tile_number": "ok", **SHARED}


def run(*command, cwd=None, env=None, expect=0):
    done = subprocess.run([str(part) for part in command], cwd=cwd, capture_output=True,
                          encoding="utf-8", errors="replace", check=False,
                          env={**os.environ, **(env or {})})
    if done.returncode != expect:
        raise AssertionError(f"{command} exited with {done.returncode}, not {expect}:\n"
                             f"{done.stdout}{done.stderr}")
    return done.stdout


def pkg_config_path():
    return str(next(PREFIX.glob("**/pkgconfig/zol_runner_main.pc")).parent)


def verdicts(program, *arguments, cwd=None):
    """{check: verdict} of a whole run of `program`, from its JSON report."""
    done = subprocess.run([str(program), "--format", "json", *arguments], cwd=cwd,
                          capture_output=True, encoding="utf-8", check=False)
    events = [json.loads(line) for line in done.stdout.splitlines()]
    return done.returncode, {e["name"]: e["event"] for e in events
                             if e["type"] == "test" and e["event"] != "started"}


def fresh(name):
    """An empty folder of the scratch folder, and a copy of the project in it."""
    folder = WORK / name
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(PROJECT, folder / "project")
    return folder


class CMake(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = WORK / "cmake"
        shutil.rmtree(cls.build, ignore_errors=True)
        run(os.environ["ZOL_CMAKE"], "-S", PROJECT, "-B", cls.build, "-G", "Ninja",
            f"-DCMAKE_PREFIX_PATH={PREFIX}", f"-DCMAKE_CXX_COMPILER={CXX}",
            f"-DCMAKE_CXX_FLAGS={FLAGS}")
        run(os.environ["ZOL_CMAKE"], "--build", cls.build)

    def tests(self):
        shown = json.loads(run(os.environ["ZOL_CTEST"], "--test-dir", self.build,
                               "--show-only=json-v1"))
        return {test["name"]: (test["command"],
                               {p["name"]: p["value"] for p in test.get("properties", [])})
                for test in shown["tests"]}

    def test_both_programs_have_the_library_checks(self):
        for program, expected in [("first_checks", FIRST), ("second_checks", SECOND)]:
            with self.subTest(program=program):
                status, found = verdicts(self.build / program)
                self.assertEqual(status, 0)
                self.assertEqual(found, expected)

    def test_each_check_is_a_test_named_with_its_programs_prefix_and_settings(self):
        tests = self.tests()
        names = [f"first.{name}" for name in FIRST] + [f"second.{name} (second)" for name in SECOND]
        self.assertEqual(sorted(tests), sorted(names))
        for name in FIRST:
            command, properties = tests[f"first.{name}"]
            self.assertEqual(command[1:], ["--require-match", "--exact", "--test-threads", "1",
                                           "--", name])
            self.assertEqual(properties["LABELS"], ["fast"])
            self.assertEqual(float(properties["TIMEOUT"]), 30)
            self.assertEqual(properties.get("DISABLED", False), FIRST[name] == "ignored")
        for name in SECOND:
            command, properties = tests[f"second.{name} (second)"]
            self.assertEqual(command[1:], ["--require-match", "--exact", "--", name])
            self.assertEqual(properties["WORKING_DIRECTORY"], str(PROJECT))
            self.assertNotIn("LABELS", properties)

    def test_ctest_runs_every_check_of_both_programs_and_one_label(self):
        output = run(os.environ["ZOL_CTEST"], "--test-dir", self.build, "-j", "4")
        runnable = len(FIRST) + len(SECOND) - 1
        self.assertIn(f"100% tests passed, 0 tests failed out of {runnable}", output)
        self.assertIn("first.first::needs_a_board (Disabled)", output)
        output = run(os.environ["ZOL_CTEST"], "--test-dir", self.build, "-L", "fast")
        self.assertIn(f"100% tests passed, 0 tests failed out of {len(FIRST) - 1}", output)


class MakeAndPkgConfig(unittest.TestCase):
    def test_the_makefile_builds_the_first_program(self):
        folder = fresh("make") / "project"
        run("make", "first_checks", cwd=folder,
            env={"PKG_CONFIG_PATH": pkg_config_path(), "CXX": CXX, "CXXFLAGS": FLAGS,
                 "LDFLAGS": FLAGS, "MAKEFLAGS": ""})
        status, found = verdicts(folder / "first_checks")
        self.assertEqual(status, 0)
        self.assertEqual(found, FIRST)


class Meson(unittest.TestCase):
    def test_meson_runs_the_first_program_by_its_exit_status_and_by_its_tap(self):
        folder = fresh("meson")
        build = folder / "build"
        environment = {"PKG_CONFIG_PATH": pkg_config_path(), "CXX": CXX}
        run("meson", "setup", build, folder / "project", f"-Dcpp_args={FLAGS}",
            f"-Dcpp_link_args={FLAGS}", env=environment)
        run("meson", "compile", "-C", build, env=environment)
        run("meson", "test", "-C", build, env=environment)
        results = [json.loads(line)
                   for line in (build / "meson-logs" / "testlog.json").read_text().splitlines()]
        self.assertEqual({r["name"]: r["result"] for r in results},
                         {"first checks": "OK", "first checks, each reported": "OK"})
        tap = next(r for r in results if r["name"] == "first checks, each reported")
        # Meson counts the TAP test points it read: every check, the ignored one as skipped.
        self.assertIn("1..5", tap["stdout"])
        self.assertEqual(tap["stdout"].count("\nok "), len(FIRST))
        self.assertIn("# SKIP needs a board", tap["stdout"])


if __name__ == "__main__":
    unittest.main()
