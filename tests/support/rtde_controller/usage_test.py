#!/usr/bin/env python3
"""The controller double's usage text names every option its parser takes.

usage: usage_test.py PROGRAM SOURCE
"""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "namespace"))
import emulation  # noqa: E402

PROGRAM, SOURCE = sys.argv[1:3]


class UsageTest(unittest.TestCase):
    def test_usage_names_every_option(self):
        with open(SOURCE) as stream:
            options = re.findall(r'arg == "(--[a-z-]+)"', stream.read())
        self.assertGreater(len(options), 10)
        result = subprocess.run(emulation.command(PROGRAM, "--no-such-option", "1"), capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith("usage: rtde_controller "), result.stderr)
        named = re.findall(r"\[(--[a-z-]+)", result.stderr)
        self.assertEqual(sorted(named), sorted(options))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
