#!/usr/bin/env python3
"""The test command's stages against a folder that was configured with tests
off before (as the README's controller builds are): the stage's configure
turns the tests on, and a stage whose folder has no test fails instead of
passing. Runs the functions test.sh and test32.sh call (scripts/stage.sh) on
scratch folders; it configures, it builds nothing.
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["FTBRIDGE_SOURCE_DIR"]
I386_XMLRPC = "/opt/ftbridge-i386/xmlrpc-c"
# Generous: a configure on a loaded machine takes far longer than idle.
CONFIGURE_SECONDS = 300

CASES = [
    # name, how the folder was configured before, the stage's configure
    ("normal", ["-DFTBRIDGE_BUILD_TESTS=OFF", "-DFTBRIDGE_BUILD_BENCHMARKS=OFF",
                "-DCMAKE_BUILD_TYPE=Release"],
     "configure_stage"),
    # The README's 32-bit controller build.
    ("i386", ["-DCMAKE_TOOLCHAIN_FILE=%s/cmake/i686-linux-gnu.cmake" % SOURCE,
              "-DCMAKE_BUILD_TYPE=Release", "-DFTBRIDGE_I386_SSE2=ON",
              "-DFTBRIDGE_BUILD_TESTS=OFF", "-DFTBRIDGE_BUILD_BENCHMARKS=OFF"],
     "configure_i386_stage"),
]


def stage(*command):
    """Runs a function of scripts/stage.sh from the top of the tree."""
    script = '. scripts/stage.sh && "$@"'
    return subprocess.run(["bash", "-c", script, "stage"] + list(command), cwd=SOURCE,
                          capture_output=True, text=True, timeout=CONFIGURE_SECONDS)


def cache(folder):
    values = {}
    with open(os.path.join(folder, "CMakeCache.txt")) as stream:
        for line in stream:
            match = re.match(r"^([A-Za-z0-9_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                values[match.group(1)] = match.group(2)
    return values


def flags_with(folder, flag):
    """The generated compile-flag files of the folder that hold FLAG."""
    found = []
    for root, _, files in os.walk(folder):
        if "flags.make" in files:
            with open(os.path.join(root, "flags.make")) as stream:
                if flag in stream.read().split():
                    found.append(os.path.join(root, "flags.make"))
    return found


class StageTest(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="stage_test_")
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)

    def test_a_folder_configured_with_tests_off_gets_its_tests(self):
        for name, before, configure in CASES:
            with self.subTest(stage=name):
                if name == "i386" and not os.path.isdir(I386_XMLRPC):
                    self.skipTest("the i386 packages of scripts/setup.sh are not installed")
                folder = os.path.join(self.workdir, name)
                subprocess.run(["cmake", "-S", SOURCE, "-B", folder] + before, check=True,
                               capture_output=True, timeout=CONFIGURE_SECONDS)

                empty = stage("run_stage_tests", folder)
                self.assertNotEqual(empty.returncode, 0, empty.stdout + empty.stderr)
                self.assertIn("No tests were found", empty.stdout + empty.stderr)

                configured = stage(configure, folder)
                self.assertEqual(configured.returncode, 0, configured.stderr)
                values = cache(folder)
                self.assertEqual(values.get("FTBRIDGE_BUILD_TESTS"), "ON")
                self.assertEqual(values.get("CMAKE_BUILD_TYPE"), "RelWithDebInfo")
                if name == "i386":
                    # The stage computes with the x87 unit, as Debian's i386 does.
                    self.assertEqual(flags_with(folder, "-msse2"), [])
                listed = subprocess.run(["ctest", "--test-dir", folder, "-N"],
                                        capture_output=True, text=True,
                                        timeout=CONFIGURE_SECONDS)
                total = re.search(r"Total Tests: (\d+)", listed.stdout)
                self.assertTrue(total and int(total.group(1)) > 0, listed.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
