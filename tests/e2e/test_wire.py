"""--isolate: the supervisor reads its child's frames and takes none on trust. A frame that no child
sends fails the run with one line, and what comes after it is still read."""

import unittest

from support import FAILED, program, run

FORGED = program("ZOL_FORGED_FRAMES_FIXTURE")


class ForgedFrames(unittest.TestCase):
    def test_a_frame_no_child_sends_fails_the_run_on_one_line(self):
        for check, why in [("forged::sends_an_unknown_type", "its type 9 is unknown"),
                           ("forged::sends_news_of_another_check",
                            "it names check 7 of the 2 given to the process")]:
            with self.subTest(check=check):
                result = run(FORGED, "--isolate", "--test-threads", "1", "--exact", check,
                             "forged::passes")
                self.assertEqual(result.status, FAILED, result.out + result.err)
                self.assertEqual(result.err, "forged_frames_fixture: the checks' process sent a "
                                             f"frame that cannot be read: {why}\n")
                # Both checks' own frames still came through.
                self.assertEqual(result.verdicts(), {check: "ok", "forged::passes": "ok"})
                self.assertIn("test result: FAILED. 2 passed; 0 failed;", result.out)


if __name__ == "__main__":
    unittest.main()
