#!/usr/bin/env python3
"""The clock-shift library as the end-to-end tests use it: the probe, run
through e2e_support.clock_shifted, sees every wall-clock reading stepped by
the shift once the delay has passed, and none before; its steady clock is not
stepped.

Usage: clock_shift_test.py PROBE
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.environ["FTBRIDGE_TEST_NAMESPACE_DIR"])
import emulation  # noqa: E402
from e2e_support import HOUR, clock_shifted  # noqa: E402

PROBE = None
DELAY = 1.0
WAIT = 2.5
# time() and the coarse clock lag a reading by up to a second.
SLACK = 1.0
READINGS = ("time()", "gettimeofday", "CLOCK_REALTIME", "CLOCK_REALTIME_COARSE",
            "system_clock", "time() of 32-bit time_t code")


def parse(line):
    fields = line.split()
    assert fields[0] == "wall" and fields[7] == "steady", line
    return [float(v) for v in fields[1:7]], float(fields[8])


class ClockShiftTest(unittest.TestCase):
    def check(self, shift):
        started = time.time()
        command = clock_shifted(PROBE, shift, DELAY) + emulation.command(PROBE, str(WAIT))
        probe = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        first_line = probe.stdout.readline()
        first_seen = time.time()
        second_line = probe.stdout.readline()
        second_seen = time.time()
        self.assertEqual(probe.wait(30), 0, probe.stderr.read())
        self.assertEqual(probe.stderr.read(), "")
        first, first_steady = parse(first_line)
        second, second_steady = parse(second_line)
        for name, value in zip(READINGS, first):
            with self.subTest(name=name, reading="before the delay"):
                self.assertGreaterEqual(value, started - SLACK)
                self.assertLessEqual(value, first_seen + SLACK)
        for name, value in zip(READINGS, second):
            with self.subTest(name=name, reading="after the delay"):
                self.assertGreaterEqual(value, first_seen + shift - SLACK)
                self.assertLessEqual(value, second_seen + shift + SLACK)
        # The probe's own wait, on the steady clock, took what it took here.
        self.assertGreaterEqual(second_steady - first_steady, WAIT - 0.1)
        self.assertLessEqual(second_steady - first_steady, second_seen - started + SLACK)

    def test_back_an_hour(self):
        self.check(-HOUR)

    def test_forward_an_hour(self):
        self.check(HOUR)


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main(verbosity=2)
