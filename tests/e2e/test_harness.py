"""A test harness's settings, as Bazel gives them to a test program: its shards, the shard status
file, the XML output file, the premature exit file and the test filter."""

import json
import os
import signal
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from support import FAILED, program, run

HARNESS = program("ZOL_HARNESS_FIXTURE")
HAZARD = program("ZOL_HAZARD_FIXTURE")
MANY = program("ZOL_MANY_CHECKS_FIXTURE")
MANY_COUNT = 300


def json_names(result):
    """The names of the checks a JSON report shows finished."""
    return [event["name"] for event in map(json.loads, result.out.splitlines())
            if event["type"] == "test" and event["event"] != "started"]


class HarnessCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="zol-harness-")
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)


class Shards(HarnessCase):
    def test_the_shards_run_each_check_once_and_create_the_status_file(self):
        ran = []
        for index in range(4):
            with self.subTest(index=index):
                status = self.path(f"status-{index}")
                result = run(MANY, "--format", "json", env={
                    "TEST_TOTAL_SHARDS": "4", "TEST_SHARD_INDEX": str(index),
                    "TEST_SHARD_STATUS_FILE": status})
                self.assertEqual(result.status, 0, result.err)
                self.assertTrue(os.path.isfile(status))
                names = json_names(result)
                # By count: shard index + 1 holds every fourth check from the (index + 1)-th
                # (reported in the order they finish).
                self.assertEqual(sorted(names), [f"many::check_{i:05}"
                                         for i in range(index, MANY_COUNT, 4)])
                summary = json.loads(result.out.splitlines()[-1])
                self.assertEqual(summary["shard"], f"count:{index + 1}/4")
                self.assertEqual(summary["in_other_shards"], MANY_COUNT - len(names))
                ran += names
        self.assertEqual(sorted(ran), [f"many::check_{i:05}" for i in range(MANY_COUNT)])

    def test_the_status_file_says_only_that_the_harness_shards_ran(self):
        cases = [
            # --partition wins over the harness's shard, which the run then does not honour.
            (["--partition", "hash:1/2"], {"TEST_TOTAL_SHARDS": "4", "TEST_SHARD_INDEX": "0"}),
            ([], {}),
        ]
        for arguments, settings in cases:
            with self.subTest(arguments=arguments, settings=settings):
                status = self.path("status")
                result = run(MANY, "-q", *arguments,
                             env={**settings, "TEST_SHARD_STATUS_FILE": status})
                self.assertEqual(result.status, 0, result.err)
                self.assertFalse(os.path.exists(status))

    def test_a_status_file_already_there_is_left_as_it_is(self):
        status = self.path("status")
        with open(status, "w", encoding="utf-8") as file:
            file.write("kept")
        result = run(MANY, "-q", env={"TEST_TOTAL_SHARDS": "2", "TEST_SHARD_INDEX": "1",
                                      "TEST_SHARD_STATUS_FILE": status})
        self.assertEqual(result.status, 0, result.err)
        with open(status, encoding="utf-8") as file:
            self.assertEqual(file.read(), "kept")

    def test_shard_settings_that_make_no_shard_are_refused(self):
        cases = [
            ({"TEST_TOTAL_SHARDS": "4"}, "TEST_SHARD_INDEX must be set as well as TEST_TOTAL_SHARDS"),
            ({"TEST_TOTAL_SHARDS": "2", "TEST_SHARD_INDEX": "2"},
             "TEST_SHARD_INDEX must be less than TEST_TOTAL_SHARDS (2), not 2"),
        ]
        for settings, reason in cases:
            with self.subTest(settings=settings):
                status = self.path("status")
                result = run(MANY, env={**settings, "TEST_SHARD_STATUS_FILE": status})
                self.assertEqual(result.status, FAILED)
                self.assertEqual(result.out, "")
                self.assertEqual(result.err, f"many_checks_fixture: {reason}; try '--help'\n")
                self.assertFalse(os.path.exists(status))


class XmlOutput(HarnessCase):
    def test_the_junit_report_goes_to_the_xml_output_file(self):
        xml = self.path("test.xml")
        result = run(MANY, "-q", env={"XML_OUTPUT_FILE": xml, "TEST_TOTAL_SHARDS": "3",
                                      "TEST_SHARD_INDEX": "2"})
        self.assertEqual(result.status, 0, result.err)
        cases = ElementTree.parse(xml).getroot().iter("testcase")
        self.assertEqual([case.get("name") for case in cases],
                         [f"many::check_{i:05}" for i in range(2, MANY_COUNT, 3)])

    def test_junit_wins_over_the_xml_output_file(self):
        xml, mine = self.path("test.xml"), self.path("mine.xml")
        result = run(HARNESS, "-q", "--junit", mine, "harness::passes",
                     env={"XML_OUTPUT_FILE": xml})
        self.assertEqual(result.status, 0, result.err)
        self.assertTrue(os.path.isfile(mine))
        self.assertFalse(os.path.exists(xml))


class PrematureExitFile(HarnessCase):
    def test_it_exists_while_the_checks_run_and_goes_when_the_run_ends(self):
        # A failing run ends as the runner decided too: the file goes whatever the verdict.
        for filters, status in [(["harness::finds_the_premature_exit_file"], 0),
                                (["harness::fails", "harness::finds"], FAILED)]:
            with self.subTest(filters=filters):
                marker = self.path("premature")
                result = run(HARNESS, "--exact" if len(filters) == 1 else "-q", *filters,
                             env={"TEST_PREMATURE_EXIT_FILE": marker})
                self.assertEqual(result.status, status, result.out + result.err)
                self.assertIn("test result: ", result.out)
                self.assertFalse(os.path.exists(marker))

    def test_it_stays_when_a_check_ends_the_process(self):
        marker = self.path("premature")
        result = run(HARNESS, "harness::ends_the_process",
                     env={"TEST_PREMATURE_EXIT_FILE": marker})
        # The status alone says the run passed: only the file tells the harness otherwise.
        self.assertEqual(result.status, 0)
        self.assertNotIn("test result: ", result.out)
        self.assertTrue(os.path.isfile(marker))

    def test_a_crash_leaves_it_and_an_abandoned_check_does_not(self):
        # Abandoning a check past --timeout is the runner's decision; a crash is not.
        cases = [(["--exact", "hazard::aborts"], -signal.SIGABRT, True),
                 (["--timeout", "0.2", "--exact", "hazard::hangs"], FAILED, False)]
        for arguments, status, stays in cases:
            with self.subTest(arguments=arguments):
                marker = self.path("premature")
                result = run(HAZARD, *arguments, env={"TEST_PREMATURE_EXIT_FILE": marker})
                self.assertEqual(result.status, status, result.out + result.err)
                self.assertEqual(os.path.exists(marker), stays)

    def test_it_goes_after_a_list_too(self):
        marker = self.path("premature")
        result = run(HARNESS, "--list", env={"TEST_PREMATURE_EXIT_FILE": marker})
        self.assertEqual(result.status, 0, result.err)
        self.assertFalse(os.path.exists(marker))

    def test_a_file_that_cannot_be_created_stops_the_run_before_it_starts(self):
        for setting in ["TEST_PREMATURE_EXIT_FILE", "TEST_SHARD_STATUS_FILE"]:
            with self.subTest(setting=setting):
                missing = self.path("missing/file")
                result = run(HARNESS, "harness::passes", env={
                    setting: missing, "TEST_TOTAL_SHARDS": "1", "TEST_SHARD_INDEX": "0"})
                self.assertEqual(result.status, FAILED)
                self.assertEqual(result.out, "")
                self.assertEqual(result.err, f'harness_fixture: cannot create "{missing}", named '
                                             f"by {setting}: No such file or directory\n")

    def test_the_shard_status_file_is_not_created_when_the_run_is_refused_first(self):
        marker = self.path("premature")
        result = run(HARNESS, "harness::passes", env={
            "TEST_PREMATURE_EXIT_FILE": marker, "TEST_SHARD_STATUS_FILE": self.path("missing/s"),
            "TEST_TOTAL_SHARDS": "1", "TEST_SHARD_INDEX": "0"})
        self.assertEqual(result.status, FAILED)
        # The premature exit file, created first, stays: the run never ended as it should.
        self.assertTrue(os.path.isfile(marker))


class UnderIsolation(HarnessCase):
    """With --isolate, the harness's settings are the supervisor's: they do what they do without
    it, and the check process, which runs what its supervisor gives it, never sees them."""

    def test_the_shard_the_files_and_the_filter_are_the_supervisors(self):
        status, xml, marker = self.path("status"), self.path("test.xml"), self.path("premature")
        result = run(MANY, "--isolate", "--format", "json", env={
            "TEST_TOTAL_SHARDS": "3", "TEST_SHARD_INDEX": "2", "TEST_SHARD_STATUS_FILE": status,
            "XML_OUTPUT_FILE": xml, "TEST_PREMATURE_EXIT_FILE": marker})
        self.assertEqual(result.status, 0, result.err)
        shard = [f"many::check_{i:05}" for i in range(2, MANY_COUNT, 3)]
        self.assertEqual(sorted(json_names(result)), shard)
        self.assertEqual([case.get("name") for case in ElementTree.parse(xml).getroot().iter(
            "testcase")], shard)
        self.assertTrue(os.path.isfile(status))
        self.assertFalse(os.path.exists(marker))
        filtered = run(HARNESS, "--isolate", "--format", "json",
                       env={"TESTBRIDGE_TEST_ONLY": "harness::passes"})
        self.assertEqual((filtered.status, json_names(filtered)), (0, ["harness::passes"]))

    def test_a_check_that_ends_its_process_fails_and_the_premature_exit_file_goes(self):
        # The supervisor sees the end and decides the run: no premature exit.
        marker = self.path("premature")
        result = run(HARNESS, "--isolate", "harness::ends_the_process",
                     env={"TEST_PREMATURE_EXIT_FILE": marker})
        self.assertEqual(result.status, FAILED, result.out + result.err)
        self.assertEqual(result.verdicts(), {"harness::ends_the_process": "FAILED"})
        self.assertFalse(os.path.exists(marker))

    def test_the_check_process_is_given_none_of_them(self):
        settings = {"TEST_TOTAL_SHARDS": "1", "TEST_SHARD_INDEX": "0",
                    "TEST_SHARD_STATUS_FILE": self.path("status"),
                    "XML_OUTPUT_FILE": self.path("test.xml"),
                    "TEST_PREMATURE_EXIT_FILE": self.path("premature"),
                    "TESTBRIDGE_TEST_ONLY": "hazard::sees_no_harness_settings"}
        result = run(HAZARD, "--isolate", env=settings)
        self.assertEqual(result.status, 0, result.out + result.err)
        self.assertEqual(result.verdicts(), {"hazard::sees_no_harness_settings": "ok"})


def listed(result):
    """The names a plain --list shows."""
    return {line[:-len(": test")] for line in result.out.splitlines() if line.endswith(": test")}


class TestFilter(HarnessCase):
    ALL = {"harness::passes", "harness::fails", "harness::finds_the_premature_exit_file",
           "harness::ends_the_process"}

    def test_it_selects_what_googletests_filter_would(self):
        # Patterns separated by ':', globs over the whole name, those after a '-' left out; a
        # plain pattern is a part of the name, as a FILTER is.
        cases = [
            ("harness::*", self.ALL),
            ("harness::fails:harness::passes", {"harness::fails", "harness::passes"}),
            ("-harness::fails", self.ALL - {"harness::fails"}),
            ("harness::p*:harness::f*-*premature*", {"harness::passes", "harness::fails"}),
            ("*::*s-harness::f*", {"harness::passes", "harness::ends_the_process"}),
            ("harness::fail?", {"harness::fails"}),
            ("passes", {"harness::passes"}),
        ]
        for test_filter, selected in cases:
            with self.subTest(test_filter=test_filter):
                result = run(HARNESS, "--list", env={"TESTBRIDGE_TEST_ONLY": test_filter})
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(listed(result), selected)
                self.assertEqual(result.err, "")

    def test_a_failing_check_it_selects_fails_the_target(self):
        for test_filter in ["harness::fails:harness::passes", "harness::*-harness::ends_*"]:
            with self.subTest(test_filter=test_filter):
                result = run(HARNESS, env={"TESTBRIDGE_TEST_ONLY": test_filter,
                                           "TEST_PREMATURE_EXIT_FILE": self.path("premature")})
                self.assertEqual(result.status, FAILED, result.out + result.err)
                self.assertEqual(result.verdicts()["harness::fails"], "FAILED")
                self.assertEqual(result.verdicts()["harness::passes"], "ok")

    def test_a_filter_that_selects_no_check_fails_the_run(self):
        cases = [
            ([], "harness::typo"),
            ([], "harness::a:harness::b"),
            ([], "harness::*-harness::*"),
            ([], "harness::fails:harness::passes-*s"),
            (["--exact"], "harness::pass"),
            (["--list"], "harness::typo"),
        ]
        for arguments, test_filter in cases:
            with self.subTest(arguments=arguments, test_filter=test_filter):
                marker = self.path("premature")
                result = run(HARNESS, *arguments, env={"TESTBRIDGE_TEST_ONLY": test_filter,
                                                      "TEST_PREMATURE_EXIT_FILE": marker})
                self.assertEqual(result.status, FAILED)
                self.assertEqual(result.out, "")
                self.assertEqual(result.err, f'harness_fixture: the filter "{test_filter}" of '
                                             "TESTBRIDGE_TEST_ONLY selects no check\n")
                # The runner decided to end the run: the harness sees its status, not a crash.
                self.assertFalse(os.path.exists(marker))

    def test_a_pattern_that_selects_no_check_is_named_and_the_others_run(self):
        result = run(HARNESS, env={"TESTBRIDGE_TEST_ONLY": "harness::passes:harness::typo"})
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(result.verdicts(), {"harness::passes": "ok"})
        self.assertEqual(result.err, 'harness_fixture: the pattern "harness::typo" of '
                                     "TESTBRIDGE_TEST_ONLY selects no check\n")

    def test_shards_that_hold_none_of_its_checks_pass(self):
        # It selects one check of the target: the shards without it run nothing, and pass.
        ran = []
        for index in range(3):
            with self.subTest(index=index):
                result = run(HARNESS, "--format", "json", env={
                    "TESTBRIDGE_TEST_ONLY": "harness::pass*", "TEST_TOTAL_SHARDS": "3",
                    "TEST_SHARD_INDEX": str(index)})
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(result.err, "")
                ran += json_names(result)
        self.assertEqual(ran, ["harness::passes"])

    def test_a_filter_on_the_command_line_wins_over_it(self):
        cases = [
            (["harness::finds"], "harness::passes", ["harness::finds_the_premature_exit_file"]),
            # Its patterns left out are not read either.
            (["--exact", "harness::passes"], "-harness::passes", ["harness::passes"]),
            (["--exact", "harness::passes"], "harness::typo", ["harness::passes"]),
        ]
        for arguments, test_filter, ran in cases:
            with self.subTest(arguments=arguments, test_filter=test_filter):
                result = run(HARNESS, "--format", "json", *arguments, env={
                    "TESTBRIDGE_TEST_ONLY": test_filter,
                    "TEST_PREMATURE_EXIT_FILE": self.path("premature")})
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(json_names(result), ran)
                self.assertEqual(result.err, "")


if __name__ == "__main__":
    unittest.main()
