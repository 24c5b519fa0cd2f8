"""The self-check program, run as a user runs it."""

import unittest

from support import FAILED, program, run

SELFCHECK = program("ZOL_SELFCHECK")
CHECKS = [
    "tests::decodes_every_zol21_exception_type",
    "tests::framing_marks_final_packet",
]


def tests(count):
    return f"{count} test" if count == 1 else f"{count} tests"


class SelfCheck(unittest.TestCase):
    def test_passes_and_names_every_check(self):
        result = run(SELFCHECK)
        self.assertEqual(result.status, 0, result.out + result.err)
        self.assertEqual(result.verdicts(), {name: "ok" for name in CHECKS})
        self.assertIn(f"\nrunning {tests(len(CHECKS))}\n", result.out)
        self.assertIn(f"test result: ok. {len(CHECKS)} passed; 0 failed; 0 ignored; "
                      "0 filtered out; finished in ", result.out)
        self.assertEqual(result.err, "")

    def test_lists_its_checks_in_table_order(self):
        result = run(SELFCHECK, "--list")
        self.assertEqual(result.status, 0)
        self.assertEqual(result.out, "".join(f"{name}: test\n" for name in CHECKS)
                         + f"\n{tests(len(CHECKS))}\n")

    def test_same_verdicts_on_one_thread_and_many(self):
        for threads in ["1", "2", "64"]:
            with self.subTest(threads=threads):
                by_option = run(SELFCHECK, "--test-threads", threads)
                by_setting = run(SELFCHECK, env={"ZOL_CHECK_THREADS": threads})
                for result in (by_option, by_setting):
                    self.assertEqual(result.status, 0)
                    self.assertEqual(result.verdicts(), {name: "ok" for name in CHECKS})

    def test_filters_select_by_name(self):
        cases = [
            (["decodes"], CHECKS[:1]),
            (["framing"], CHECKS[1:]),
            (["decodes", "framing"], CHECKS),
            (["--exact", CHECKS[1]], CHECKS[1:]),
            (["--skip", "framing"], CHECKS[:1]),
            (["tests::"], CHECKS),
            (["--exact", "decodes"], []),
            (["--exact", CHECKS[0]], CHECKS[:1]),
            (["--skip", "decodes"], CHECKS[1:]),
            (["--skip", "tests::"], []),
            (["nothing_matches"], []),
        ]
        for arguments, selected in cases:
            with self.subTest(arguments=arguments):
                result = run(SELFCHECK, *arguments)
                self.assertEqual(result.status, 0)
                self.assertEqual(sorted(result.verdicts()), sorted(selected))
                self.assertIn(f"; {len(CHECKS) - len(selected)} filtered out;", result.out)


if __name__ == "__main__":
    unittest.main()
