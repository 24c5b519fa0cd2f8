"""The self-check and the driver's unit tests catch faults: built against a faulty copy of a driver
source, the self-check fails in the recipe's check with the message that points at the fault, and
the unit test of what the fault breaks fails too."""

import json
import os
import unittest

from support import FAILED, program, run

FAULTS_FILE = program("ZOL_FAULTS_FILE")
FAULT_PROGRAMS = program("ZOL_FAULT_PROGRAMS_DIR")


def recipes():
    with open(FAULTS_FILE, encoding="utf-8") as file:
        return json.load(file)["faults"]


class Faults(unittest.TestCase):
    def test_every_fault_fails_its_check_with_its_message(self):
        self.assertTrue(recipes())
        for fault in recipes():
            with self.subTest(fault=fault["name"]):
                result = run(os.path.join(FAULT_PROGRAMS, f"fault_{fault['name']}_selfcheck"))
                self.assertEqual(result.status, FAILED, result.out + result.err)
                self.assertEqual(result.verdicts()[fault["check"]], "FAILED")
                where, message = result.failure_block(fault["check"]).split("\n", 1)
                self.assertRegex(where, r"^failed at selfcheck/checks\.cpp:\d+:$")
                self.assertEqual(message, fault["message"])
                # The other checks still ran, and passed.
                others = {n: v for n, v in result.verdicts().items() if n != fault["check"]}
                self.assertEqual(set(others.values()) - {"ok"}, set())

    def test_every_fault_fails_the_unit_test_of_what_it_breaks(self):
        for fault in recipes():
            with self.subTest(fault=fault["name"]):
                path = os.path.join(FAULT_PROGRAMS, f"fault_{fault['name']}_{fault['unit_test']}")
                result = run(path, "--gtest_brief=1", timeout=300)
                # GoogleTest's status for failed tests is 1; anything else (a crash) is no catch.
                self.assertEqual(result.status, 1, result.out[-3000:] + result.err[-3000:])
                self.assertIn("[  FAILED  ]", result.out)


if __name__ == "__main__":
    unittest.main()
