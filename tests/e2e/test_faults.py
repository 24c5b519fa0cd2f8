"""The self-check catches faults: built against a faulty copy of a driver source, it fails with the
message that points at the fault."""

import json
import os
import unittest

from support import FAILED, program, run

FAULTS_FILE = program("ZOL_FAULTS_FILE")
FAULT_PROGRAMS = program("ZOL_FAULT_PROGRAMS_DIR")


class Faults(unittest.TestCase):
    def test_every_fault_fails_its_check_with_its_message(self):
        with open(FAULTS_FILE, encoding="utf-8") as file:
            faults = json.load(file)
        self.assertTrue(faults)
        for fault in faults:
            with self.subTest(fault=fault["name"]):
                path = os.path.join(FAULT_PROGRAMS, "selfcheck_fault_" + fault["name"])
                result = run(path)
                self.assertEqual(result.status, FAILED, result.out + result.err)
                self.assertEqual(result.verdicts()[fault["check"]], "FAILED")
                where, message = result.failure_block(fault["check"]).split("\n", 1)
                self.assertRegex(where, r"^failed at selfcheck/checks\.cpp:\d+:$")
                self.assertEqual(message, fault["message"])
                # The other checks still ran, and passed.
                others = {n: v for n, v in result.verdicts().items() if n != fault["check"]}
                self.assertEqual(set(others.values()) - {"ok"}, set())


if __name__ == "__main__":
    unittest.main()
