"""Running the built programs when the build is for another machine (the
32-bit controller) and this kernel runs its programs only through an
emulator: ctest then names the emulator in FTBRIDGE_TEST_EMULATOR.

The emulator falls short in a few places; the cases that meet them are
skipped under it, by name and with the reason, and run everywhere else.
"""
import os
import unittest

EMULATOR = os.environ.get("FTBRIDGE_TEST_EMULATOR", "")

# Why qemu-user cannot run some cases.
SIGNAL_JOIN = ("after a signal handler, the thread that ran it goes on with the TLS of the thread "
               "started last, so joining that one fails with EDEADLK and the service cannot end on "
               "SIGINT")


def command(program, *arguments):
    """The command line that runs one of the built programs."""
    return ([EMULATOR] if EMULATOR else []) + [program] + list(arguments)


def skip_under_emulator(reason):
    """Skips a case that the emulator cannot run, saying why."""
    name = os.path.basename(EMULATOR)
    return unittest.skipIf(bool(EMULATOR), "emulator limit (%s): %s" % (name, reason))
