#!/usr/bin/env python3
"""scripts/check_format.sh on a scratch tree: it names the shipped files
clang-format would change and only those, passes once they are laid out, and
refuses a clang-format of another major version or none at all.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["FTBRIDGE_SOURCE_DIR"]
SCRIPT = os.path.join(SOURCE, "scripts", "check_format.sh")
# Generous: a handful of small files on a loaded machine.
CHECK_SECONDS = 120

LAID_OUT = "int answer() { return 42; }\n"
MISFORMATTED = "int  answer( )\n{\n    return 42;\n}\n"
# A CMake template's field is not C++; clang-format would split it.
TEMPLATE = "inline constexpr int VERSION_MAJOR = @PROJECT_VERSION_MAJOR@;\n"


def real_clang_format():
    for name in ("clang-format-14", "clang-format"):
        path = shutil.which(name)
        if path:
            version = subprocess.run([path, "--version"], capture_output=True,
                                     text=True).stdout
            if "version 14." in version:
                return path
    return None


class CheckFormatTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check_format_")
        self.addCleanup(shutil.rmtree, self.root)
        shutil.copy(os.path.join(SOURCE, ".clang-format"), self.root)
        for folder in ("driver/core", "bridge", "bridge_serial"):
            os.makedirs(os.path.join(self.root, folder))

    def write(self, name, text):
        with open(os.path.join(self.root, name), "w") as stream:
            stream.write(text)

    def check(self, path=None):
        env = dict(os.environ)
        if path is not None:
            env["PATH"] = path
        return subprocess.run(["bash", SCRIPT, self.root], capture_output=True, text=True,
                              env=env, timeout=CHECK_SECONDS)

    def tools_only(self):
        """A PATH with the tools the script needs and no clang-format."""
        tools = os.path.join(self.root, "tools")
        os.makedirs(tools)
        for tool in ("bash", "dirname", "find", "sort", "cmp"):
            os.symlink(shutil.which(tool), os.path.join(tools, tool))
        return tools

    @unittest.skipUnless(real_clang_format(), "clang-format 14 is not installed")
    def test_names_each_file_it_would_change_and_passes_once_laid_out(self):
        self.write("driver/core/laid_out.cpp", LAID_OUT)
        self.write("bridge/misformatted.hpp", MISFORMATTED)
        self.write("bridge_serial/misformatted.c", MISFORMATTED)
        self.write("driver/core/version.hpp.in", TEMPLATE)
        result = self.check()
        self.assertEqual(result.returncode, 1, result.stderr)
        named = [line.strip() for line in result.stderr.splitlines() if line.startswith("  ")]
        self.assertEqual(named, ["bridge/misformatted.hpp", "bridge_serial/misformatted.c"])

        self.write("bridge/misformatted.hpp", LAID_OUT)
        self.write("bridge_serial/misformatted.c", LAID_OUT)
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_refuses_another_major_version(self):
        tools = self.tools_only()
        stand_in = os.path.join(tools, "clang-format")
        with open(stand_in, "w") as stream:
            stream.write("#!/bin/sh\necho 'Debian clang-format version 15.0.6'\n")
        os.chmod(stand_in, 0o755)
        self.write("bridge/laid_out.cpp", LAID_OUT)
        result = self.check(path=tools)
        self.assertEqual(result.returncode, 1)
        self.assertIn("version 15.0.6", result.stderr)
        self.assertIn("clang-format 14", result.stderr)

    def test_refuses_without_clang_format(self):
        result = self.check(path=self.tools_only())
        self.assertEqual(result.returncode, 1)
        self.assertIn("clang-format-14 not found", result.stderr)


if __name__ == "__main__":
    unittest.main()
