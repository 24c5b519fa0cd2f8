"""zol_add_check_program's CTest discovery, with names that hold what CMake, CTest and JSON read as
syntax: each check is a test of exactly its own name that runs exactly that check, in both
discovery modes; and the writer of the CTest file keeps any byte of a name.

CTest hands over: ZOL_BUILD (the build to install), ZOL_WORK (a scratch folder), ZOL_CXX and
ZOL_CXX_FLAGS (the build's compiler and flags), ZOL_CMAKE and ZOL_CTEST.
"""

import json
import os
import pathlib
import shutil
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

HERE = pathlib.Path(__file__).resolve().parent
WORK = pathlib.Path(os.environ["ZOL_WORK"])
CMAKE = os.environ["ZOL_CMAKE"]
CTEST = os.environ["ZOL_CTEST"]

# The names of checks/hostile_names.cpp, in its table's order, with what each test must come to.
CHECKS = [
    ("semi;colon", "run"),
    ("[brackets] open [ close ]", "run"),
    ("]==] and [==[", "run"),
    ("dollar $HOME $", "run"),
    ("${x} $ENV{HOME} @x@", "run"),
    ("quotes \"double\" 'single'", "run"),
    ("  spaces  around  ", "run"),
    ("back\\slash \\; \\n \\\" \\", "run"),
    ("non-ASCII: tête-à-tête ✓ 😀", "run"),
    ("--list", "run"),
    ("prefix", "run"),
    ("prefix and more", "run"),
    ("fails; on [purpose] $x", "fail"),
    ("not UTF-8: \ufffd", "unmatched"),
    ("ignored ]=] ${y}", "disabled"),
]


# The prefix of every test's name in checks/CMakeLists.txt, and the arguments each test gives
# before the name.
PREFIX = '[p] ${x} "q" \\ '
EXTRA_ARGS = ["--color", "never"]


def run(*command, expect=0):
    done = subprocess.run(command, capture_output=True, check=False)
    output = (done.stdout + done.stderr).decode("utf-8", "surrogateescape")
    if done.returncode != expect:
        raise AssertionError(f"{command} exited with {done.returncode}, not {expect}:\n{output}")
    return done.stdout


def listed_tests(build):
    """The tests ctest knows in `build`, in order: name, command and properties."""
    shown = json.loads(run(CTEST, "--test-dir", build, "--show-only=json-v1")
                       .decode("utf-8", "surrogateescape"))
    return [(test["name"], test["command"],
             {p["name"]: p["value"] for p in test.get("properties", [])})
            for test in shown["tests"]]


def disabled(properties):
    return properties.get("DISABLED") in (True, "TRUE", "ON", "1")


class Discovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        cls.prefix = WORK / "prefix"
        run(CMAKE, "--install", os.environ["ZOL_BUILD"], "--prefix", cls.prefix)

    def test_each_check_is_a_test_of_its_own_name_that_runs_it(self):
        for mode in ["POST_BUILD", "PRE_TEST"]:
            with self.subTest(mode=mode):
                build = WORK / mode
                run(CMAKE, "-S", HERE / "checks", "-B", build, "-G", "Ninja",
                    f"-DCMAKE_PREFIX_PATH={self.prefix}",
                    f"-DCMAKE_CXX_COMPILER={os.environ['ZOL_CXX']}",
                    f"-DCMAKE_CXX_FLAGS={os.environ['ZOL_CXX_FLAGS']}", f"-DDISCOVERY_MODE={mode}")
                run(CMAKE, "--build", build)
                # A program listed after the build, or only once ctest starts.
                checks_file = build / "hostile_names_checks.cmake"
                self.assertEqual(checks_file.exists(), mode == "POST_BUILD")

                tests = listed_tests(build)
                self.assertEqual([name for name, _, _ in tests],
                                 [PREFIX + name for name, _ in CHECKS])
                for (_, command, properties), (name, outcome) in zip(tests, CHECKS):
                    self.assertEqual(command[1:],
                                     ["--require-match", "--exact", *EXTRA_ARGS, "--", name])
                    self.assertEqual(disabled(properties), outcome == "disabled", name)
                    self.assertEqual(properties["LABELS"], ["hostile ${x} [y]"])

                junit = build / "junit.xml"
                # ctest's status 8: a test failed.
                run(CTEST, "--test-dir", build, "-j", "4", "--output-junit", junit, expect=8)
                cases = {case.get("name"): case
                         for case in ElementTree.parse(junit).iter("testcase")}
                self.assertEqual(sorted(cases), sorted(PREFIX + name for name, _ in CHECKS))
                for name, outcome in CHECKS:
                    case = cases[PREFIX + name]
                    status = "fail" if outcome == "unmatched" else outcome
                    self.assertEqual(case.get("status"), status, name)
                    output = case.find("system-out").text
                    if outcome == "unmatched":
                        self.assertEqual(output, f'hostile_names: the FILTER "{name}" selects no'
                                                 " check (--require-match)\n")
                    elif outcome != "disabled":
                        # The report of a run of this check alone.
                        verdict = "ok" if outcome == "run" else "FAILED"
                        self.assertIn("\nrunning 1 test\n", output, name)
                        self.assertIn(f"\ntest {name} ... {verdict}\n", output, name)

    def test_the_test_file_keeps_every_byte_of_a_name(self):
        build = WORK / "bytes"
        discover = next(self.prefix.glob("*/cmake/zol_driver/ZolChecksDiscover.cmake"))
        # The program records the name it is given. ctest runs a program only when it finds it,
        # which it cannot in a path that holds a backslash or a ';'.
        program = WORK / "dir with space $x ${y} \"quote\" [b] ]==]" / "checks"
        received = WORK / "received"
        program.parent.mkdir(parents=True)
        program.write_text(f"#!/bin/sh\nprintf '%s\\0' \"$4\" >>'{received}'\n")
        program.chmod(0o755)
        run(CMAKE, "-S", HERE / "bytes", "-B", build, "-G", "Ninja",
            f"-DZOL_CHECKS_DISCOVER={discover}", f"-DZOL_PROGRAM={program}")
        special = [9, 10, 13, 32, 34, 35, 36, 40, 41, 59, 61, 64, 91, 92, 93, 123, 125]
        expected = [(f"byte {code}: ".encode() + bytes([code]), False) for code in range(1, 256)]
        expected += [(f"pair {first} {second}: ".encode() + bytes([first, second]), False)
                     for first in special for second in special]
        expected += [(f"ignored {code}: ".encode() + bytes([code]), True) for code in special]

        # ctest's JSON shows a byte that is not UTF-8 as U+FFFD; the run below shows it whole.
        tests = listed_tests(build)
        self.assertEqual([name for name, _, _ in tests],
                         [name.decode("utf-8", "replace") for name, _ in expected])
        for (name, command, properties), (_, ignored) in zip(tests, expected):
            self.assertEqual(command, [str(program), "--require-match", "--exact", "--", name])
            self.assertEqual(disabled(properties), ignored, name)

        run(CTEST, "--test-dir", build, "-j", "8")
        self.assertEqual(sorted(received.read_bytes().split(b"\0")[:-1]),
                         sorted(name for name, ignored in expected if not ignored))


    def test_a_listing_that_cannot_be_trusted_registers_nothing(self):
        discover = next(self.prefix.glob("*/cmake/zol_driver/ZolChecksDiscover.cmake"))
        check = '{"type":"test","event":"listed","name":"%s","ignored":false}\n'
        count = '{"type":"suite","event":"listed","test_count":%d}\n'
        cases = [
            (check % "a" + count % 1, 0, None),
            (check % "a" + check % "b", 0,
             "the listing was cut short: 2 checks, and the count says ''"),
            (check % "a" + count % 2, 0,
             "the listing was cut short: 1 checks, and the count says '2'"),
            (count % 0 + check % "a", 0, "the listing goes on after its count"),
            (check % "a" + check % "a" + count % 2, 0, "two checks are named 'a'"),
            (check % "" + count % 1, 0, 'a check named "" (as JSON writes it) cannot be named'),
            (check % "a\\u0000b" + count % 1, 0,
             'a check named "a\\u0000b" (as JSON writes it) cannot be named'),
            ("a: test\n\n1 test\n", 0, "not a line of the JSON listing: a: test"),
            ("", 101, "--list --format json failed (101): refused"),
        ]
        # The settings as zol_add_check_program writes them: a listing that does not end within
        # the discovery's time limit registers nothing either.
        settings = WORK / "listings" / "settings.cmake"
        settings.parent.mkdir(parents=True, exist_ok=True)
        settings.write_text("set(_zol_checks_DISCOVERY_TIMEOUT 1)\n")
        cases.append((check % "a" + count % 1, "sleep",
                      "did not end within 1 s (DISCOVERY_TIMEOUT)"))
        for number, (listing, status, error) in enumerate(cases):
            with self.subTest(listing=listing, status=status):
                program = WORK / "listings" / f"{number}.sh"
                program.parent.mkdir(exist_ok=True)
                (program.parent / f"{number}.txt").write_text(listing)
                ending = "exec sleep 30" if status == "sleep" else f"echo refused >&2\nexit {status}"
                program.write_text(f"#!/bin/sh\ncat '{program.parent / f'{number}.txt'}'\n"
                                   f"{ending}\n")
                program.chmod(0o755)
                output = program.with_suffix(".cmake")
                done = subprocess.run([CMAKE, f"-DZOL_CHECKS_PROGRAM={program}",
                                       f"-DZOL_CHECKS_OUTPUT={output}",
                                       f"-DZOL_CHECKS_SETTINGS={settings}", "-P", discover],
                                      capture_output=True, encoding="utf-8", check=False,
                                      timeout=20)
                if error is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertTrue(output.exists())
                else:
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn(error, " ".join(done.stderr.split()))
                    self.assertFalse(output.exists())


if __name__ == "__main__":
    unittest.main()
