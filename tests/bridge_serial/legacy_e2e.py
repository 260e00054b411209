#!/usr/bin/env python3
"""End-to-end tests of ftbridge-serial.

Each test runs in a network and mount namespace of its own, with a private
/dev that holds only what the test puts there: "/dev/ttyUSB<n>" links to the
pseudo-terminals of simulated sensors (tests/support/namespace). The controller is the RTDE controller
double on 127.0.0.1:30004, the settings are changed with Python's own
xmlrpc.client over HTTP.

Usage: legacy_e2e.py --program P --frame-source F --rtde-controller R TEST
"""
import argparse
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.environ["FTBRIDGE_TEST_NAMESPACE_DIR"])
import private_namespace  # noqa: E402
import emulation  # noqa: E402
from e2e_support import (DIALOUT, GAP_BOUND_NS, HOUR, NOBODY, UNPRIVILEGED,  # noqa: E402
                         clock_shifted, configure_and_give_up, cpu_seconds, default_sigpipe,
                         hand_over_to_nobody, held_port_line, longest_gap_ns, nested_title_call,
                         post_and_leave, post_raw, process_identity, read_lines, read_text,
                         rtde_connect_waits, wait_for)
from readme_messages import unexplained  # noqa: E402

ARGS = None
XMLRPC_URL = "http://127.0.0.1:20202/RPC2"
NO_ANSWER = "No answer to the RTDE set-up within 2 s"
# On a connection the controller closed, the first failed send meets its
# reset; later ones a broken pipe.
CONNECTION_LOST = (r"RTDE connection to the controller lost \((Connection reset by peer|"
                   r"Broken pipe)\); the service does not reconnect: restart it$")
FILTER_ALPHA_50HZ = 0.0015 / (1.0 / (50.0 * 6.283185307179586) + 0.0015)


class LineReader:
    """Collects the lines of a pipe with their arrival time. A pipe's
    readline hands over only newline-terminated lines; only at the end of
    the stream, once the writer has closed it, may the last be unterminated,
    and that is then all it wrote."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines.append((time.monotonic(), raw.decode(errors="replace")))
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def text(self):
        with self.cond:
            return "".join(line for _, line in self.lines)

    def wait_for(self, pattern, timeout=30.0, count=1):
        """The arrival time of the count-th line matching pattern, or None."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                hits = [t for t, line in self.lines if regex.search(line)]
                if len(hits) >= count:
                    return hits[count - 1]
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return None
                self.cond.wait(left)

    def times_of(self, pattern):
        regex = re.compile(pattern)
        with self.cond:
            return [t for t, line in self.lines if regex.search(line)]


class FrameSource:
    """The simulated sensor, a standalone program, driven by commands."""

    def __init__(self, device, *options):
        self.proc = subprocess.Popen(emulation.command(ARGS.frame_source, *options),
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        first = self.proc.stdout.readline().decode().split()
        assert first[0] == "pty", first
        self.slave = first[1]
        self.out = LineReader(self.proc.stdout)
        self.device = device
        private_namespace.link_device(device, self.slave)

    def command(self, *lines):
        self.proc.stdin.write("".join(line + "\n" for line in lines).encode())
        self.proc.stdin.flush()

    def received(self):
        data = b""
        for _, line in list(self.out.lines):
            if line.startswith("rx "):
                data += bytes.fromhex(line.split()[1])
        return data

    def wait_received(self, needle, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.received():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdin.close()
        self.out.thread.join(5)
        self.proc.stdout.close()
        os.unlink(self.device)


class Controller:
    """The RTDE controller double, recording what it receives."""

    def __init__(self, workdir, *options):
        self.record = os.path.join(workdir, "rtde_record.txt")
        self.proc = subprocess.Popen(emulation.command(ARGS.rtde_controller, "--record",
                                                       self.record, *options),
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        ready = self.proc.stdout.readline().decode()
        assert ready.startswith("ready"), ready

    def events(self):
        return [line.split() for line in read_lines(self.record) if line.strip()]

    def packages(self):
        return [(int(e[1]), [float(v) for v in e[5:11]]) for e in self.events()
                if e[0] == "data"]

    def wait_for(self, predicate, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self):
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class Service:
    """ftbridge-serial itself, in a working directory of its own."""

    def __init__(self, workdir, prefix=()):
        self.workdir = workdir
        self.started = time.monotonic()
        self.proc = subprocess.Popen(list(prefix) + emulation.command(ARGS.program), cwd=workdir,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.err = LineReader(self.proc.stderr)

    def log(self):
        return read_text(os.path.join(self.workdir, "hgn_debug_output.txt"))

    def wait_exit(self, timeout):
        status = self.proc.wait(timeout=timeout)
        self.out.thread.join(5)
        self.err.thread.join(5)
        return status

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        return self.wait_exit(20)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.thread.join(5)
        self.err.thread.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


def xmlrpc_proxy(timeout=30.0):
    socket.setdefaulttimeout(timeout)
    return xmlrpc.client.ServerProxy(XMLRPC_URL)


def wait_for_server(timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return xmlrpc_proxy().get_title()
        except OSError:
            time.sleep(0.05)
    raise AssertionError("XML-RPC server did not come up")


class LegacyE2E(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="ftbridge-serial-")
        self.cleanups = []
        self.sensors = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            try:
                cleanup()
            except Exception:
                pass
        shutil.rmtree(self.workdir, ignore_errors=True)

    def sensor(self, number, *options):
        src = FrameSource("/dev/ttyUSB%d" % number, *options)
        self.cleanups.append(src.stop)
        self.sensors.append(src)
        return src

    def controller(self, *options):
        ctl = Controller(self.workdir, *options)
        self.cleanups.append(ctl.stop)
        return ctl

    def service(self, prefix=()):
        svc = Service(self.workdir, prefix)
        self.cleanups.append(svc.kill)
        return svc

    def assertPortsOpenWithoutRoot(self):
        """Every sensor's port opens at once for a process without root, as
        the service's own next start needs: nothing left it in exclusive use
        (the pseudo-terminal keeps the flag after a close, and root would
        not be held back by it)."""
        for src in self.sensors:
            self.assertEqual(opens_without_root(src.slave), 0,
                             "%s is still in exclusive use" % src.device)

    def wait_streaming(self, svc, ctl):
        """Until svc has synchronised on its sensor and ctl has 100 packages."""
        self.assertIsNotNone(svc.err.wait_for("^Frame synced", 30), svc.err.text())
        self.assertTrue(ctl.wait_for(lambda c: len(c.packages()) >= 100, 30))

    def assertErrLinesInReadme(self, svc):
        """Every line the service wrote on standard error stands in the
        README's messages table."""
        self.assertEqual(unexplained(os.environ["FTBRIDGE_README"], svc.err.text().splitlines()),
                         [], "not in the README's messages table")

    def assertErrLines(self, svc, expected):
        lines = svc.err.text().splitlines()
        for line in expected:
            self.assertIn(line, lines, svc.err.text())

    # --- port search ---------------------------------------------------------

    def test_no_device(self):
        svc = self.service()
        self.assertEqual(svc.wait_exit(30), 1)
        self.assertEqual(svc.err.text(), "No port found!\n")

    def test_no_valid_port(self):
        self.sensor(0, "--silent")
        self.sensor(3, "--silent")
        svc = self.service()
        self.assertEqual(wait_for_server(), "Morvandel (C++)")
        self.assertEqual(svc.wait_exit(60), 1)
        self.assertEqual(svc.err.text(),
                         "Found port /dev/ttyUSB0\n"
                         "Found port /dev/ttyUSB3\n"
                         "Opened port /dev/ttyUSB0 and check for valid frame\n"
                         "Opened port /dev/ttyUSB3 and check for valid frame\n"
                         "No valid port found!\n")
        opened = svc.err.times_of("^Opened port")
        self.assertGreaterEqual(opened[1] - opened[0], 4.0)

    def test_controller_refuses_connection(self):
        self.sensor(0, "--rate", "500")
        svc = self.service()
        self.assertEqual(svc.wait_exit(30), 1)
        self.assertTrue(svc.err.text().endswith(
            "RTDE socket connection failed: Connection refused\n"), svc.err.text())
        self.assertEqual(svc.log(), "Start log file\n")

    def test_controller_never_accepts_connection(self):
        self.sensor(0, "--rate", "500")
        self.controller("--never-accept")
        self.assertTrue(rtde_connect_waits(), "a connect to the controller did not wait")
        svc = self.service()
        self.assertEqual(svc.wait_exit(60), 1)
        # Far within the kernel's two minutes of retries, which a blocking
        # connect would wait out.
        self.assertLess(time.monotonic() - svc.started, 30.0)
        self.assertTrue(svc.err.text().endswith(
            "RTDE socket connection failed: Connection timed out\n"), svc.err.text())
        self.assertEqual(svc.log(), "Start log file\n")
        self.assertErrLinesInReadme(svc)

    def test_recipe_refused_for_good(self):
        self.sensor(0)
        self.controller("--refuse-seconds", "1000")
        svc = self.service()
        self.assertEqual(svc.wait_exit(60), 1)
        log = svc.log().splitlines()
        self.assertEqual(log[-1], "Setup RTDE connection failed!")
        # More than 20 s on the service's clock, 1 s after each refusal: load
        # makes the attempts fewer, never more.
        self.assertGreater(time.monotonic() - svc.started, 20.0)
        self.assertIn(log.count("Could not yet setup RTDE connection."), range(10, 24))

    def test_interrupt_during_search(self):
        self.sensor(0, "--silent")
        svc = self.service()
        self.assertIsNotNone(svc.err.wait_for("^Opened port /dev/ttyUSB0", 20))
        sent = time.monotonic()
        self.assertEqual(svc.interrupt(), 2)
        self.assertLess(time.monotonic() - sent, 5.0)
        self.assertTrue(svc.err.text().endswith(
            "Interrupt signal (2) received.\nClose ports!\n"), svc.err.text())
        # The log file is not open yet: the line goes to the original output.
        self.assertEqual(svc.out.text(), "Interrupt signal (2) received.\n")

    # --- the running service ------------------------------------------------

    def test_bridges_frames_and_serves_settings(self):
        self.sensor(0, "--silent")
        # Sensor time runs twice as fast as the wall clock here, so the rate
        # reported can only come from the timestamps.
        sensor = self.sensor(1, "--rate", "500", "--timestamp-step", "1000",
                             "--obey-commands")
        ctl = self.controller()
        svc = self.service()

        # The search spends its 5 s on the silent device and picks the other.
        self.assertIsNotNone(svc.err.wait_for("^Frame synced with 0xAA header$", 40))
        err = svc.err.text()
        self.assertTrue(err.startswith(
            "Found port /dev/ttyUSB0\nFound port /dev/ttyUSB1\n"
            "Opened port /dev/ttyUSB0 and check for valid frame\n"), err)
        opened = svc.err.times_of("^Opened port")
        self.assertEqual(len(opened), 2)
        self.assertGreaterEqual(opened[1] - opened[0], 4.0)
        self.assertIn("Opened port /dev/ttyUSB1 and check for valid frame\n", err)

        # Packages flow, one per frame; the first is 0.320301 of its value,
        # as the filter starts at zero.
        self.assertTrue(ctl.wait_for(lambda c: len(c.packages()) >= 500, 30))
        packages = ctl.packages()
        first = packages[0][1]
        expected = [v * FILTER_ALPHA_50HZ for v in (2.0, -1.0, 3.0, 5.0, -4.0, 6.0)]
        for got, want in zip(first, expected):
            self.assertAlmostEqual(got, want, places=9)
        self.assertAlmostEqual(FILTER_ALPHA_50HZ, 0.320301, places=6)
        # Paced by the sensor: roughly its rate, judged generously.
        span = (packages[-1][0] - packages[0][0]) / 1e9
        self.assertGreater(span, 0.2 * len(packages) / 500.0)
        self.assertLess(span, 5.0 * len(packages) / 500.0)

        proxy = xmlrpc_proxy()
        self.assertEqual(proxy.get_title(), "Morvandel (C++)")
        self.assertEqual(proxy.get_sample_freq(), 1000.0)
        self.assertIs(proxy.is_running(), True)

        # configure_sensor writes its commands and returns after about 2 s.
        self.assertEqual(proxy.enable_filter(False, 1), 0)
        before = len(ctl.packages())
        start = time.monotonic()
        self.assertEqual(proxy.configure_sensor(500.0), 0)
        took = time.monotonic() - start
        self.assertGreaterEqual(took, 1.9)
        self.assertLess(took, 15.0)
        self.assertTrue(sensor.wait_received(b"Cf,95,0,0,1\ns#R", 10))
        self.assertEqual(sensor.received(), b"Cf,95,0,0,1\ns#R")

        # Synchronisation is found again and packages flow on.
        self.assertIsNotNone(svc.err.wait_for("^Frame synced with 0xAA header$", 20, count=2))
        self.assertTrue(ctl.wait_for(lambda c: len(c.packages()) >= before + 200, 30))
        self.assertEqual(proxy.get_sample_freq(), 1000.0)
        # Filter off now: the package is the remapped frame itself.
        last = ctl.packages()[-1][1]
        for got, want in zip(last, (2.0, -1.0, 3.0, 5.0, -4.0, 6.0)):
            self.assertAlmostEqual(got, want, places=9)

        # Bias mode removes the bias; output mode latches the estimate (the
        # constant frame itself) and adds the desired output.
        self.assertEqual(proxy.set_bias(2.0, -1.0, 3.0, 5.0, -4.0, 6.0), 0)
        self.assertTrue(ctl.wait_for(lambda c: c.packages()[-1][1] == [0.0] * 6, 10))
        desired = [0.5, 1.5, -2.5, 3.5, -4.5, 5.5]
        self.assertEqual(proxy.set_output(*desired), 0)
        self.assertTrue(ctl.wait_for(lambda c: c.packages()[-1][1] == desired, 10))

        self.assertEqual(svc.interrupt(), 2)
        log = svc.log()
        self.assertIn("Set to desired output: 0.5 1.5 -2.5 3.5 -4.5 5.5\n"
                      "Offset: 2 -1 3 5 -4 6\n", log)
        self.assertTrue(log.startswith("Start log file\n"), log)
        self.assertEqual(svc.err.text().count("Log continues in %s\n" % os.path.join(
            os.path.realpath(self.workdir), "hgn_debug_output.txt")), 1, svc.err.text())
        self.assertIn("Successful setup: Recipe id = 1\n", log)
        self.assertIn("f,95,0,0,1\n", log)
        self.assertTrue(log.endswith("Interrupt signal (2) received.\n"), log[-200:])
        self.assertTrue(svc.err.text().endswith(
            "Interrupt signal (2) received.\nClose ports!\n"), svc.err.text()[-300:])
        self.assertErrLinesInReadme(svc)

    def test_configure_during_setup_reaches_the_sensor(self):
        """A call made while the controller still refuses the set-up waits
        for the frame loop's port, then sends its commands, and the loop
        synchronises on the restarted stream."""
        sensor = self.sensor(0, "--rate", "500", "--obey-commands")
        ctl = self.controller("--refuse-seconds", "4")
        svc = self.service()
        self.assertTrue(ctl.wait_for(lambda c: any(e[0] == "setup" for e in c.events()), 30))
        proxy = xmlrpc_proxy(60)
        self.assertEqual(proxy.enable_filter(False, 1), 0)
        self.assertIs(proxy.is_running(), False)
        self.assertNotIn("Successful setup", svc.log())
        self.assertEqual(proxy.configure_sensor(500.0), 0)
        # Answered once the commands are out, so after the set-up.
        self.assertIn("Successful setup: Recipe id = 1\n", svc.log())
        self.assertTrue(sensor.wait_received(b"Cf,95,0,0,1\ns#R", 10))
        self.assertEqual(sensor.received(), b"Cf,95,0,0,1\ns#R")
        self.wait_streaming(svc, ctl)
        self.assertIn("f,95,0,0,1\n", svc.log())
        self.assertEqual(svc.interrupt(), 2)
        self.assertErrLinesInReadme(svc)

    def test_overlapping_configure_calls_leave_the_later_filter_line(self):
        """The second call comes while the first waits between "s" and "#":
        it is answered after its own commands, which follow the first's
        whole; the frame loop then synchronises again and get_sample_freq is
        the rate of the frames it reads. Both orders of rate."""
        sensor = self.sensor(0, "--rate", "500", "--obey-commands")
        ctl = self.controller()
        svc = self.service()
        self.wait_streaming(svc, ctl)
        proxy = xmlrpc_proxy(60)
        self.assertEqual(proxy.enable_filter(False, 1), 0)

        def commands(length):
            return b"Cf,%d,0,0,1\ns#R" % length

        for first, first_length, second, second_length in ((200.0, 237, 400.0, 118),
                                                           (400.0, 118, 200.0, 237)):
            with self.subTest(first=first, second=second):
                before = len(sensor.received())
                synced = len(svc.err.times_of("^Frame synced"))
                answers = []

                def call(frequency):
                    answers.append((frequency, xmlrpc_proxy(60).configure_sensor(frequency)))
                earlier = threading.Thread(target=call, args=(first,), daemon=True)
                earlier.start()
                wait_for(lambda: commands(first_length)[:-2] in sensor.received()[before:], 10,
                         what="the first call's commands up to its pause")
                call(second)
                earlier.join(30)
                self.assertEqual(answers, [(first, 0), (second, 0)])
                expected = commands(first_length) + commands(second_length)
                # The double reports what it read a little after the call ends.
                wait_for(lambda: len(sensor.received()) >= before + len(expected), 10,
                         what="both calls' commands at the sensor")
                self.assertEqual(sensor.received()[before:], expected)
                self.assertIsNotNone(svc.err.wait_for("^Frame synced", 20, count=synced + 1))
                count = len(ctl.packages())
                self.assertTrue(ctl.wait_for(lambda c: len(c.packages()) >= count + 200, 30))
                self.assertEqual(proxy.get_sample_freq(), 500.0)
                self.assertIs(proxy.is_running(), True)
        log = svc.log()
        self.assertIn("f,237,0,0,1\nf,118,0,0,1\nf,118,0,0,1\nf,237,0,0,1\n", log)
        self.assertEqual(svc.interrupt(), 2)
        self.assertErrLinesInReadme(svc)

    def test_sensor_goes_silent(self):
        sensor = self.sensor(0, "--rate", "500")
        ctl = self.controller()
        svc = self.service()
        self.wait_streaming(svc, ctl)
        sensor.command("silent")
        failed = svc.err.wait_for("^Read frame from serial port failed while synched!$", 10)
        self.assertIsNotNone(failed)
        self.assertEqual(svc.wait_exit(40), 1)
        ended = svc.err.wait_for("^Read frame header from serial port failed! Exiting...$", 1)
        self.assertIsNotNone(ended)
        # Both lines are timed as they arrive here; a late first one shortens it.
        self.assertGreaterEqual(ended - failed, 9.0)
        self.assertErrLinesInReadme(svc)

    # --- the wall clock stepped while a limit runs ------------------------
    # As NTP steps a controller's clock when it first syncs it. Each limit
    # lasts as long as ever on the steady clock, the clock these cases time
    # it with.

    def clock_stepped_service(self, shift, after):
        return self.service(prefix=clock_shifted(ARGS.program, shift, after))

    def assertBeganBeforeTheStep(self, svc, after, began, what):
        """The step, `after` seconds from the service's start, came once the
        limit ran (at `began`): else this case shows nothing."""
        self.assertLess(began, svc.started + after,
                        "%s began only after the clock was stepped" % what)

    def clock_step_recipe_limit(self, shift):
        self.sensor(0)
        ctl = self.controller("--refuse-seconds", "1000")
        svc = self.clock_stepped_service(shift, SETUP_STEP_AFTER)
        self.assertEqual(svc.wait_exit(60), 1)
        ended = time.monotonic()
        setups = [int(e[1]) / 1e9 for e in ctl.events() if e[0] == "setup"]
        self.assertBeganBeforeTheStep(svc, SETUP_STEP_AFTER, setups[0], "the set-up")
        self.assertEqual(svc.log().splitlines()[-1], "Setup RTDE connection failed!")
        self.assertGreater(ended - setups[0], 20.0)
        self.assertIn(len(setups), range(10, 24))

    def clock_step_port_check(self, shift):
        # Three silent devices, so that the step falls within one's check.
        for number in range(3):
            self.sensor(number, "--silent")
        self.sensor(3, "--rate", "500")
        svc = self.clock_stepped_service(shift, PORT_CHECK_STEP_AFTER)
        self.assertEqual(svc.wait_exit(60), 1)
        opened = svc.err.times_of("^Opened port")
        self.assertEqual(len(opened), 4, svc.err.text())
        self.assertBeganBeforeTheStep(svc, PORT_CHECK_STEP_AFTER, opened[0], "the first check")
        gaps = [b - a for a, b in zip(opened, opened[1:])]
        self.assertTrue(all(gap >= 4.0 for gap in gaps), gaps)
        # The streaming one was chosen; no controller listens.
        self.assertTrue(svc.err.text().endswith(
            "RTDE socket connection failed: Connection refused\n"), svc.err.text())

    def clock_step_frame_header_time_out(self, shift):
        sensor = self.sensor(0, "--rate", "500")
        ctl = self.controller()
        svc = self.clock_stepped_service(shift, HEADER_STEP_AFTER)
        self.wait_streaming(svc, ctl)
        time.sleep(max(0.0, svc.started + HEADER_STEP_AFTER - SILENCE_BEFORE_STEP -
                       time.monotonic()))
        sensor.command("silent")
        failed = svc.err.wait_for("^Read frame from serial port failed while synched!$", 10)
        self.assertIsNotNone(failed)
        self.assertBeganBeforeTheStep(svc, HEADER_STEP_AFTER, failed, "the search")
        self.assertEqual(svc.wait_exit(40), 1)
        ended = svc.err.wait_for("^Read frame header from serial port failed! Exiting...$", 1)
        self.assertIsNotNone(ended)
        self.assertGreaterEqual(ended - failed, 9.0)

    def test_crc_warning_threshold(self):
        sensor = self.sensor(0, "--silent")
        self.controller()
        svc = self.service()
        # Each part goes out in one write once the service has set its port
        # up (which flushes it): one frame for the port check, then, for the
        # frame loop, one frame to synchronise on, 100 counted with 2 bad
        # checksums (and one good frame with status 4), three more, and a
        # frame with a wrong sync byte. Back to back, as the sensor's UART
        # sends them: no read of the service waits for the double's turn.
        sensor.command("burst", "awaitflush 1 60", "good 1", "end",
                       "burst", "awaitflush 2 60", "good 1", "good 9", "bad 1", "status 4",
                       "good 1", "status 0", "good 8", "bad 1", "good 80", "good 3",
                       "badsync 1", "good 20", "mark done", "end")
        self.assertIsNotNone(sensor.out.wait_for("^mark done", 60))
        self.assertIsNotNone(svc.err.wait_for("^Lost sync$", 10))
        # Synchronised on the loop's first frame and again after the lost sync.
        self.assertIsNotNone(svc.err.wait_for("^Frame synced", 10, count=2), svc.err.text())
        err = svc.err.text()
        after_sync = err[err.rindex("Frame synced", 0, err.index("CRC error")):]
        self.assertEqual(after_sync.count("CRC error\n"), 2, err)
        self.assertNotIn("Too many crc errors: 2/100\n", err)
        self.assertIn("Too many crc errors: 2/101\nToo many crc errors: 2/102\n"
                      "Too many crc errors: 2/103\n", err)
        self.assertNotIn("Too many crc errors: 2/104\n", err)
        # Lost sync, then synchronised again on the good frames after it.
        self.assertIn("Lost sync\nFrame synced with 0xAA header\n", err)
        self.assertEqual(svc.interrupt(), 2)
        log = svc.log()
        self.assertEqual(log.count("Error: 4\n"), 1, log)
        self.assertIn("Too many crc errors: 2/101\n", log)
        self.assertIn("Too many crc errors: 2/103\n", log)
        self.assertErrLinesInReadme(svc)

    # --- the RTDE link -------------------------------------------------------

    def streaming(self, *controller_options, prefix=()):
        self.sensor(0, "--rate", "500")
        ctl = self.controller(*controller_options)
        svc = self.service(prefix)
        return ctl, svc

    def check_unanswered_set_up_ends_the_service(self, *controller_options):
        """Every attempt runs out after its time, and the set-up limit ends
        the service as it does for refusals."""
        ctl, svc = self.streaming(*controller_options)
        self.assertEqual(svc.wait_exit(90), 1)
        # More than 20 s on the service's clock; each attempt waits 2 s and
        # pauses 1 s, about 8 of them in all: load makes them fewer, never more.
        self.assertGreater(time.monotonic() - svc.started, 20.0)
        log = svc.log().splitlines()
        self.assertEqual(log[-1], "Setup RTDE connection failed!")
        refusals = log.count("Could not yet setup RTDE connection.")
        self.assertIn(refusals, range(3, 10), log)
        self.assertEqual(log.count(NO_ANSWER), refusals, log)
        self.assertEqual(len([e for e in ctl.events() if e[0] == "setup"]), refusals)
        self.assertEqual(ctl.packages(), [])
        self.assertErrLinesInReadme(svc)
        return ctl

    def test_controller_that_never_answers_the_set_up(self):
        self.check_unanswered_set_up_ends_the_service("--reply", "silent")

    def test_controller_that_sends_half_a_reply_and_stops(self):
        ctl = self.check_unanswered_set_up_ends_the_service("--reply", "half")
        self.assertEqual(len([e for e in ctl.events() if e[0] == "reply"]), 1)

    def test_reply_finished_after_its_attempt_ran_out_sets_up(self):
        # The first byte of each reply, then the rest 3 s later: the next
        # attempt reads on from the second byte, not from a new header.
        ctl, svc = self.streaming("--split-reply", "1", "--split-pause", "3")
        self.assertTrue(ctl.wait_for(lambda c: len(c.packages()) >= 100, 40), svc.err.text())
        log = svc.log()
        self.assertIn(NO_ANSWER + "\n", log)
        self.assertIn("Successful setup: Recipe id = 1\n", log)
        self.assertNotIn("Invalid RTDE reply size", log)
        records = [e for e in ctl.events() if e[0] == "data"]
        self.assertTrue(all(e[2] == "52" and e[3] == "1" and e[4] == "U" for e in records))
        self.assertEqual(svc.interrupt(), 2)

    def test_packages_go_out_at_once_also_after_controller_messages(self):
        from e2e_support import rtde_socket_blocks, rtde_socket_option
        ctl, svc = self.streaming("--message-every", "0.25")
        self.assertTrue(ctl.wait_for(
            lambda c: len([e for e in c.events() if e[0] == "message"]) >= 12, 40))
        self.assertEqual(rtde_socket_option(svc.proc.pid, socket.IPPROTO_TCP,
                                            socket.TCP_NODELAY), 1)
        # The connect runs non-blocking; the socket blocks again after it.
        self.assertTrue(rtde_socket_blocks(svc.proc.pid))
        arrivals = [arrival for arrival, _ in ctl.packages()]
        worst = []
        for event in ctl.events():
            sent = int(event[1]) if event[0] == "message" else None
            if sent is None or sent + 200000000 > arrivals[-1]:
                continue
            # Every pause that overlaps the 200 ms after the message: a loaded
            # machine may stretch one pause over the whole of them.
            gaps = [b - a for a, b in zip(arrivals, arrivals[1:])
                    if b >= sent and a <= sent + 200000000]
            if gaps:
                worst.append(max(gaps) / 1e6)
        # Packages held back for the controller's delayed acknowledgement
        # show as a gap of 40 ms or more after every message; a busy machine
        # may stretch an odd gap, never most of them.
        self.assertLess(len([gap for gap in worst if gap >= 35.0]), 0.75 * len(worst), worst)
        self.assertEqual(svc.interrupt(), 2)

    def test_stalled_controller_drops_whole_packages_and_is_reported_once(self):
        ctl, svc = self.streaming("--stall-after", "300", "--stall-seconds", "3",
                                  "--receive-buffer", "4096")
        resumed = svc.err.wait_for("^RTDE controller takes packages again; [0-9]+ dropped$", 60)
        self.assertIsNotNone(resumed, svc.err.text())
        count = len(ctl.packages())
        self.assertTrue(ctl.wait_for(lambda c: len(c.packages()) >= count + 200, 30))
        err = svc.err.text()
        # One line at each end of a stall, in turn. A loaded machine may hold
        # the double back long enough for a stall of its own after the one
        # it was asked for.
        ends = [line for line in err.splitlines() if line.startswith("RTDE controller ")]
        self.assertGreaterEqual(len(ends), 2, ends)
        for index, line in enumerate(ends):
            self.assertEqual(line == "RTDE controller stopped taking packages; dropping them",
                             index % 2 == 0, ends)
        # The port was read all along: no frame was lost to a full terminal.
        self.assertNotIn("CRC error", err)
        self.assertNotIn("Lost sync", err)
        records = [e for e in ctl.events() if e[0] == "data"]
        self.assertTrue(all(e[2] == "52" and e[3] == "1" and e[4] == "U" for e in records))
        self.assertEqual(svc.interrupt(), 2)

    def check_refused_by_type(self, type_text, *controller_options):
        ctl, svc = self.streaming(*controller_options)
        self.assertTrue(ctl.wait_for(
            lambda c: svc.log().count("Could not yet setup RTDE connection.") >= 2, 30))
        log = svc.log()
        self.assertIn("Setup failed!\nType of \"input recipe\": %s\n" % type_text, log)
        self.assertNotIn("Successful setup", log)
        self.assertEqual(ctl.packages(), [])
        self.assertEqual(svc.interrupt(), 2)

    def test_input_in_use_counts_as_not_set_up(self):
        self.check_refused_by_type("IN_USE", "--reply", "IN_USE")

    def test_controller_without_the_input_counts_as_not_set_up(self):
        self.check_refused_by_type("NOT_FOUND", "--without-variable", "external_force_torque")

    def test_text_message_before_the_reply(self):
        ctl, svc = self.streaming("--messages-before-reply", "1")
        self.assertTrue(ctl.wait_for(lambda c: len(c.packages()) >= 100, 30))
        log = svc.log()
        self.assertRegex(log, r"Message: .?input recipe not available\n"
                              r"Could not yet setup RTDE connection\.\n")
        self.assertIn("Successful setup: Recipe id = 1\n", log)
        self.assertEqual(svc.interrupt(), 2)

    # --- signals --------------------------------------------------------------

    def stop_with(self, svc, signum):
        svc.proc.send_signal(signum)
        try:
            status = svc.wait_exit(SIGNAL_BOUND_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("still running %d s after signal %d" % (SIGNAL_BOUND_SECONDS, signum))
        self.assertEqual(status, signum)
        line = "Interrupt signal (%d) received.\n" % signum
        self.assertTrue(svc.err.text().endswith(line + "Close ports!\n"), svc.err.text()[-300:])
        self.assertTrue(svc.log().endswith(line), svc.log()[-300:])
        self.assertPortsOpenWithoutRoot()

    def signal_in_setup_wait(self, signum):
        ctl, svc = self.streaming("--reply", "silent")
        self.assertTrue(ctl.wait_for(lambda c: any(e[0] == "setup" for e in c.events()), 30))
        time.sleep(0.3)
        self.stop_with(svc, signum)

    def signal_in_setup_retries(self, signum):
        ctl, svc = self.streaming("--refuse-seconds", "1000")
        self.assertTrue(ctl.wait_for(
            lambda c: len([e for e in c.events() if e[0] == "setup"]) >= 2, 30))
        self.stop_with(svc, signum)

    def signal_while_streaming(self, signum):
        ctl, svc = self.streaming()
        self.assertTrue(ctl.wait_for(lambda c: len(c.packages()) >= 100, 30))
        self.stop_with(svc, signum)

    def signal_while_stalled(self, signum):
        ctl, svc = self.streaming("--stall-after", "100", "--stall-seconds", "300",
                                  "--receive-buffer", "4096")
        self.assertIsNotNone(svc.err.wait_for("^RTDE controller stopped taking packages", 60))
        self.stop_with(svc, signum)

    def signal_while_configuring(self, signum):
        self.sensor(0, "--rate", "500", "--obey-commands")
        ctl = self.controller()
        svc = self.service()
        self.assertTrue(ctl.wait_for(lambda c: len(c.packages()) >= 100, 30))
        self.stop_during_a_configure_call(svc, signum)

    def signal_while_configuring_in_setup(self, signum):
        """A call made before the frame loop waits for the port; a stop
        signal still ends the service, and the sensor got nothing."""
        sensor = self.sensor(0, "--rate", "500", "--obey-commands")
        ctl = self.controller("--refuse-seconds", "1000")
        svc = self.service()
        self.assertTrue(ctl.wait_for(lambda c: any(e[0] == "setup" for e in c.events()), 30))
        caller = self.stop_during_a_configure_call(svc, signum)
        self.assertFalse(caller.is_alive(), "the call outlived the service")
        self.assertEqual(sensor.received(), b"")

    def stop_during_a_configure_call(self, svc, signum):
        caller = threading.Thread(target=lambda: self.call_quietly(
            lambda: xmlrpc_proxy().configure_sensor(500.0)), daemon=True)
        caller.start()
        time.sleep(0.5)
        self.stop_with(svc, signum)
        caller.join(30)
        return caller

    @staticmethod
    def call_quietly(call):
        try:
            call()
        except (OSError, xmlrpc.client.Error):
            pass

    def test_hostile_settings_clients_and_samples_that_are_not_finite(self):
        sensor = self.sensor(0, "--rate", "500")
        ctl = self.controller()
        svc = self.service()
        self.wait_streaming(svc, ctl)
        proxy = xmlrpc_proxy()

        # Requests nested deeper than the XML library can free: a fault each.
        for body in (nested_title_call(900), nested_title_call(5000),
                     nested_title_call(25000, closed=False)):
            answer = post_raw(body)
            self.assertIn(b"faultCode", answer, answer[:300])
            self.assertIsNone(svc.proc.poll(), "a deep request ended the service")
        self.assertEqual(proxy.get_title(), "Morvandel (C++)")

        # Settings that are not finite are refused and change nothing.
        self.assertEqual(proxy.enable_filter(False, 1), 0)
        self.assertEqual(proxy.set_bias(0.0, 0.0, 0.0, 0.0, 0.0, 0.0), 0)
        for values in ((float("nan"),) + (0.0,) * 5, (0.0,) * 5 + (float("inf"),)):
            with self.assertRaises(xmlrpc.client.Fault):
                proxy.set_bias(*values)
            with self.assertRaises(xmlrpc.client.Fault):
                proxy.set_output(*values)
        # Extreme finite outputs of opposite signs, then sane ones again.
        self.assertEqual(proxy.set_output(*([1.7e308] * 6)), 0)
        time.sleep(0.2)
        self.assertEqual(proxy.set_output(*([-1.7e308] * 6)), 0)
        time.sleep(0.2)
        self.assertEqual(proxy.set_bias(0.0, 0.0, 0.0, 0.0, 0.0, 0.0), 0)

        # CRC-valid frames holding NaN and infinities, then sane ones.
        sensor.command("wrench nan inf -inf 4 nan 6")
        time.sleep(0.5)
        sensor.command("wrench 1 2 3 4 5 6")
        count = len(ctl.packages())
        self.assertTrue(ctl.wait_for(lambda c: len(c.packages()) >= count + 50, 30))
        self.assertEqual(ctl.packages()[-1][1], [2.0, -1.0, 3.0, 5.0, -4.0, 6.0])
        self.assertEqual(proxy.enable_filter(True, 1), 0)
        count = len(ctl.packages())
        self.assertTrue(ctl.wait_for(lambda c: len(c.packages()) >= count + 200, 30))
        for got, want in zip(ctl.packages()[-1][1], (2.0, -1.0, 3.0, 5.0, -4.0, 6.0)):
            self.assertAlmostEqual(got, want, places=6)
        for _, values in ctl.packages():
            self.assertTrue(all(math.isfinite(v) for v in values), values)

        idle_connections_leave_the_settings_answering(self)
        self.assertEqual(svc.interrupt(), 2)

    def test_log_file_that_cannot_be_opened_leaves_standard_output(self):
        os.mkdir(os.path.join(self.workdir, "hgn_debug_output.txt"))
        self.sensor(0, "--rate", "500")
        self.controller()
        svc = self.service()
        self.assertIsNotNone(svc.err.wait_for("^Frame synced", 30))
        self.assertIsNotNone(svc.out.wait_for("^Successful setup: Recipe id = 1$", 10))
        self.assertEqual(svc.interrupt(), 2)
        out = svc.out.text()
        self.assertTrue(out.startswith("Start log file\n"), out)
        self.assertTrue(out.endswith("Interrupt signal (2) received.\n"), out[-200:])
        self.assertNotIn("Log continues in", svc.err.text())

    # --- one port, one service ---------------------------------------------

    def test_streams_and_stops_as_an_unprivileged_user(self):
        # The search's check closes the port and the service opens it again:
        # a port forgets its exclusive-use flag at that close, so this works
        # without root as it does on a controller.
        self.sensor(0, "--rate", "500")
        ctl = self.controller()
        hand_over_to_nobody(self.workdir, "/dev/ttyUSB0")
        svc = self.service(prefix=UNPRIVILEGED)
        self.wait_streaming(svc, ctl)
        self.assertEqual(process_identity(svc.proc.pid), (NOBODY, "0" * 16))
        self.assertEqual(xmlrpc_proxy().get_title(), "Morvandel (C++)")
        self.stop_with(svc, signal.SIGINT)

    def test_second_copy_leaves_the_running_one_alone(self):
        sensor = self.sensor(0, "--rate", "500")
        ctl = self.controller()
        first = self.service()
        self.wait_streaming(first, ctl)
        log_path = os.path.join(self.workdir, "hgn_debug_output.txt")
        log_before = (os.stat(log_path).st_ino, first.log())
        started = time.monotonic_ns()

        second = self.service()
        self.assertEqual(second.wait_exit(60), 1)
        # Its settings server, refused the first copy's port, says so from
        # its own thread, anywhere among the search's lines.
        err = [line for line in second.err.text().splitlines()
               if not line.startswith("XML-RPC settings server on port 20202 stopped: ")]
        self.assertIn("No port found!", err)
        self.assertEqual(err[err.index("No port found!") + 1], held_port_line("/dev/ttyUSB0"))
        ended = time.monotonic_ns()
        self.assertTrue(ctl.wait_for(
            lambda c: any(arrival > ended + 200_000_000 for arrival, _ in c.packages()), 20))

        # The first streams on, its sensor got nothing from the second, and
        # its log is as it left it.
        self.assertIsNone(first.proc.poll(), first.err.text())
        gap = longest_gap_ns([a for a, _ in ctl.packages() if a >= started])
        self.assertLess(gap, GAP_BOUND_NS, "longest gap %.1f ms" % (gap / 1e6))
        self.assertEqual(sensor.received(), b"")
        self.assertEqual(os.stat(log_path).st_ino, log_before[0])
        self.assertTrue(first.log().startswith(log_before[1]), "the log was rewritten")
        self.assertEqual(first.interrupt(), 2)

    def test_controller_closing_does_not_end_the_service(self):
        self.sensor(0, "--rate", "500")
        self.controller("--close-after", "50")
        svc = self.service()
        self.assertIsNotNone(svc.err.wait_for("^Frame synced", 30))
        # Said once, on standard error and in the log, and the loop goes on:
        # it still serves a print request.
        self.assertIsNotNone(svc.err.wait_for("^" + CONNECTION_LOST, 20), svc.err.text())
        self.assertEqual(xmlrpc_proxy().set_output(0.0, 0.0, 0.0, 0.0, 0.0, 0.0), 0)
        deadline = time.monotonic() + 10
        while "Set to desired output: " not in svc.log() and time.monotonic() < deadline:
            time.sleep(0.05)
        log = svc.log()
        self.assertGreater(log.find("Set to desired output: "),
                           log.find("RTDE connection to the controller lost"), log[-500:])
        time.sleep(2.0)
        self.assertIsNone(svc.proc.poll(), "a write to the closed connection ended the service")
        self.assertIs(xmlrpc_proxy().is_running(), True)
        self.assertEqual(svc.interrupt(), 2)
        self.assertEqual(len(re.findall("^RTDE connection to the controller lost",
                                        svc.err.text(), re.M)), 1, svc.err.text())
        log = svc.log()
        self.assertEqual(len(re.findall("^" + CONNECTION_LOST, log, re.M)), 1, log[-500:])
        self.assertTrue(log.endswith("Interrupt signal (2) received.\n"), log[-300:])
        self.assertErrLinesInReadme(svc)

    # --- settings clients that go away ----------------------------------------

    def test_settings_clients_that_leave_before_their_answer_end_nothing(self):
        ctl, svc = self.streaming(prefix=default_sigpipe())
        self.wait_streaming(svc, ctl)
        post_and_leave(reset=False)
        post_and_leave(reset=True)
        self.assertTrue(configure_and_give_up(500.0, 0.5), "configure_sensor answered at once")
        # Its answer goes out to the closed connection once the commands are
        # written and the loop has found its frames again.
        self.assertIsNotNone(svc.err.wait_for("^Frame synced", 30, count=2), svc.err.text())
        time.sleep(0.5)
        post_and_leave(reset=False)
        post_and_leave(reset=True)
        count = len(ctl.packages())
        self.assertTrue(ctl.wait_for(lambda c: svc.proc.poll() is not None or
                                     len(c.packages()) >= count + 200, 30))
        self.assertIsNone(svc.proc.poll(), "a client that left ended the service")
        self.assertEqual(xmlrpc_proxy().get_title(), "Morvandel (C++)")
        self.assertEqual(svc.interrupt(), 2)
        self.assertErrLinesInReadme(svc)

    # --- the port given back on every exit ---------------------------------

    def exit_after_no_valid_port(self):
        self.sensor(0, "--silent")
        svc = self.service()
        return svc, svc.wait_exit(60), 1, "No valid port found!\n"

    def exit_after_read_byte_fails_in_the_check(self):
        sensor = self.sensor(0, "--silent")
        svc = self.service()
        self.assertIsNotNone(svc.err.wait_for("^Opened port /dev/ttyUSB0", 20))
        # A sync byte and a frame with a bad checksum, then nothing: the byte
        # the check discards after it never comes.
        sensor.command("bad 1")
        return svc, svc.wait_exit(30), 1, "read_byte() from serial port failed! Exiting...\n"

    def exit_after_signal_in_the_check(self, signum):
        self.sensor(0, "--silent")
        svc = self.service()
        self.assertIsNotNone(svc.err.wait_for("^Opened port /dev/ttyUSB0", 20))
        svc.proc.send_signal(signum)
        return svc, svc.wait_exit(SIGNAL_BOUND_SECONDS), signum, "Close ports!\n"

    def exit_after_read_byte_fails_in_the_frame_loop(self):
        ctl, svc = self.streaming()
        self.wait_streaming(svc, ctl)
        # A frame-long run of bytes without a sync byte sends the loop back to
        # its search, whether it is synchronised then ("Lost sync") or already
        # searching after a late byte ("failed while synched"); the search
        # then meets a sync byte and a frame with a bad checksum, and no byte
        # after it. The order is the sensor's own, so no pause decides it.
        self.sensors[0].command("silent", "garbage 37", "bad 1")
        return svc, svc.wait_exit(30), 1, "read_byte() from serial port failed! Exiting...\n"

    def exit_after_the_frame_header_time_out(self):
        ctl, svc = self.streaming()
        self.wait_streaming(svc, ctl)
        self.sensors[0].command("silent")
        return (svc, svc.wait_exit(60), 1,
                "Read frame header from serial port failed! Exiting...\n")

    def exit_after_signal_while_streaming(self, signum):
        ctl, svc = self.streaming()
        self.wait_streaming(svc, ctl)
        svc.proc.send_signal(signum)
        return svc, svc.wait_exit(SIGNAL_BOUND_SECONDS), signum, "Close ports!\n"

    def check_port_given_back(self, exit_case):
        svc, status, expected_status, last_line = exit_case(self)
        self.assertEqual(status, expected_status, svc.err.text()[-500:])
        self.assertTrue(svc.err.text().endswith(last_line), svc.err.text()[-500:])
        self.assertPortsOpenWithoutRoot()

    def test_port_that_hangs_up_ends_the_service_without_spinning(self):
        ctl, svc = self.streaming()
        self.wait_streaming(svc, ctl)
        before = cpu_seconds(svc.proc.pid)
        self.sensors[0].command("hangup")
        # The ended process stays unreaped until its CPU time is read.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.waitid(os.P_PID, svc.proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT):
                break
            time.sleep(0.05)
        spent = cpu_seconds(svc.proc.pid) - before
        self.assertEqual(svc.wait_exit(10), 1)
        err = svc.err.text()
        self.assertIn("Read frame from serial port failed while synched!\n", err)
        self.assertTrue(err.endswith("Read frame header from serial port failed! Exiting...\n"),
                        err[-500:])
        # Reading a hung-up port in a loop until the time-out costs seconds of
        # CPU, even on a busy machine; ending at once costs next to none.
        self.assertLess(spent, 2.0)
        self.assertErrLinesInReadme(svc)


# When the service's wall clock is stepped, in seconds after its start: after
# the first set-up attempt and well before the limit; within the checks of
# three silent devices; and that long after the sensor fell silent.
SETUP_STEP_AFTER = 8.0
PORT_CHECK_STEP_AFTER = 6.0
HEADER_STEP_AFTER = 15.0
SILENCE_BEFORE_STEP = 4.0


def clock_step_case(limit, shift):
    def test(self):
        getattr(self, "clock_step_" + limit)(shift)
    return test


for _limit in ("recipe_limit", "port_check", "frame_header_time_out"):
    for _direction, _shift in (("back", -HOUR), ("forward", HOUR)):
        setattr(LegacyE2E, "test_%s_with_the_clock_stepped_%s" % (_limit, _direction),
                clock_step_case(_limit, _shift))


def opens_without_root(path):
    """0 when a process without root opens path at once, else the open's errno."""
    slave = os.path.realpath(path)
    os.chown(slave, 0, DIALOUT)
    os.chmod(slave, 0o660)
    code = ("import os, sys\n"
            "try:\n"
            "    os.close(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))\n"
            "except OSError as error:\n"
            "    sys.exit(error.errno)\n")
    return subprocess.run(list(UNPRIVILEGED) + [sys.executable, "-c", code, slave],
                          timeout=30).returncode


SIGNAL_BOUND_SECONDS = 10


def signal_case(phase, signum):
    def test(self):
        getattr(self, "signal_" + phase)(signum)
    return test


SIGNAL_PHASES = ("in_setup_wait", "in_setup_retries", "while_streaming", "while_stalled",
                 "while_configuring", "while_configuring_in_setup")
for _phase in SIGNAL_PHASES:
    for _signum in (signal.SIGINT, signal.SIGTERM):
        setattr(LegacyE2E, "test_%s_%s" % (_signum.name.lower(), _phase),
                signal_case(_phase, _signum))


EXIT_CASES = {
    "no_valid_port": LegacyE2E.exit_after_no_valid_port,
    "read_byte_fails_in_the_check": LegacyE2E.exit_after_read_byte_fails_in_the_check,
    "sigint_in_the_check": lambda t: t.exit_after_signal_in_the_check(signal.SIGINT),
    "sigterm_in_the_check": lambda t: t.exit_after_signal_in_the_check(signal.SIGTERM),
    "read_byte_fails_in_the_frame_loop": LegacyE2E.exit_after_read_byte_fails_in_the_frame_loop,
    "the_frame_header_time_out": LegacyE2E.exit_after_the_frame_header_time_out,
    "sigint_while_streaming": lambda t: t.exit_after_signal_while_streaming(signal.SIGINT),
    "sigterm_while_streaming": lambda t: t.exit_after_signal_while_streaming(signal.SIGTERM),
}


def exit_case(case):
    def test(self):
        self.check_port_given_back(case)
    return test


for _name, _case in EXIT_CASES.items():
    setattr(LegacyE2E, "test_port_given_back_after_" + _name, exit_case(_case))


def idle_connections_leave_the_settings_answering(test, count=20):
    """get_title is answered while `count` idle connections are all still open."""
    idle = [socket.create_connection(("127.0.0.1", 20202), timeout=30) for _ in range(count)]
    try:
        time.sleep(0.2)
        answer = post_raw(b'<?xml version="1.0"?><methodCall><methodName>get_title'
                          b'</methodName></methodCall>')
        test.assertIn(b"(C++)", answer)
        for conn in idle:
            conn.setblocking(False)
            with test.assertRaises(BlockingIOError, msg="idle connection dropped first"):
                conn.recv(1)
    finally:
        for conn in idle:
            conn.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--frame-source", required=True)
    parser.add_argument("--rtde-controller", required=True)
    ARGS, rest = parser.parse_known_args()
    for name in ("program", "frame_source", "rtde_controller"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    private_namespace.enter()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
