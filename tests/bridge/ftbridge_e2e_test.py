#!/usr/bin/env python3
"""End-to-end tests of the ftbridge program: the real binary in a private
network and mount namespace, with the simulated sensor on /dev/ttyACM0, the
RTDE controller double on 127.0.0.1:30004 and Python's XML-RPC client.

Run one class per process: ftbridge_e2e_test.py ClassName
"""
import ast
import copy
import ctypes
import fcntl
import glob
import json
import math
import re
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.environ["FTBRIDGE_TEST_NAMESPACE_DIR"])
import private_namespace  # noqa: E402

private_namespace.enter()

from emulation import SIGNAL_JOIN, command, skip_under_emulator  # noqa: E402
from e2e_support import (GAP_BOUND_NS, HOUR, NOBODY, UNPRIVILEGED, Processes,  # noqa: E402
                         clock_shifted, configure_and_give_up, configure_in_background,
                         default_sigpipe, hand_over_to_nobody, held_port_line, post_and_leave,
                         longest_gap_ns, nested_title_call, open_idle_connections, parse_record,
                         post_raw, process_identity, read_finished, read_lines, read_text,
                         rtde_connect_waits, rtde_socket_blocks, rtde_socket_option,
                         server_answers, start_controller, still_open, wait_for,
                         xmlrpc_proxy)
from readme_messages import library_warnings_and_errors, unexplained  # noqa: E402

FTBRIDGE = os.environ["FTBRIDGE_BIN"]
TEMPLATE = os.environ["FTBRIDGE_TEMPLATE"]
SENSOR = os.environ.get("FTBRIDGE_SENSOR_SIM", "")
NETWORK_SENSOR = os.environ.get("FTBRIDGE_NETWORK_SENSOR", "")
PORT = "/dev/ttyACM0"
# Where the network sensor double serves its commands in the test's namespace.
SENSOR_ADDRESS = "127.0.0.2"
RUNTIME = "tarvo_binary_runtime.json"
ALPHA_50HZ = 0.0015 / (1 / (6.283185307179586 * 50.0) + 0.0015)

# Raw sensor wrench before and after the step; after the tare the host sees
# the difference. Values exactly representable so that the tare leaves zero.
BASE = (1.0, 2.0, 3.0, 0.5, 0.25, 0.125)
STEP = (3.0, 6.0, 2.0, 1.5, -0.75, 0.625)
DELTA = tuple(s - b for s, b in zip(STEP, BASE))
REMAPPED_DELTA = (DELTA[1], -DELTA[0], DELTA[2], DELTA[4], -DELTA[3], DELTA[5])
COLOUR = re.compile(r"\x1b\[[0-9;]*m")
HELD = held_port_line(PORT)
# The serial port search's lines on standard error, from its first to its end.
SEARCH_LINES = ("Detecting Tarvo sensor serial port...", "Found port: ", "Using port: ",
                "No USB serial ports found!", "ERROR: Could not detect Tarvo sensor port",
                "Updated com_port to: ")


def plain(lines):
    """Log lines without the driver's colour sequences."""
    return [COLOUR.sub("", line) for line in lines]


def template():
    with open(TEMPLATE) as stream:
        return json.load(stream)


class ServiceTest(unittest.TestCase):
    """A scratch working directory, the doubles and the service."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="ftbridge_e2e_")
        self.processes = Processes(self.workdir)
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.addCleanup(self.processes.stop_all)
        self.addCleanup(self.remove_devices)
        self.service = None
        self.record = None
        self.sensor = None

    def remove_devices(self):
        for name in os.listdir("/dev"):
            if name.startswith("ttyACM"):
                os.unlink(os.path.join("/dev", name))

    def install_template(self, text=None):
        path = os.path.join(self.workdir, "tarvo_binary.json")
        if text is None:
            shutil.copy(TEMPLATE, path)
        else:
            with open(path, "w") as stream:
                stream.write(text)

    def start_sensor(self, *options):
        self.assertTrue(SENSOR, "the simulated sensor was not built")
        self.sensor_record = os.path.join(self.workdir, "sensor_commands.txt")
        self.sensor = self.processes.start(
            "sensor", command(SENSOR, "--link", PORT, "--wrench", ",".join(map(str, BASE)),
                              "--step-wrench", ",".join(map(str, STEP)),
                              "--record", self.sensor_record, *options),
            ready_line=True)
        return self.sensor

    def sensor_state_commands(self):
        """The state writes (register 1,2) the sensor received, in order."""
        return [line.strip() for line in read_lines(self.sensor_record)
                if line.strip().startswith("wh,1,2,")]

    def start_controller(self, *options):
        controller, self.record = start_controller(self.processes, *options)
        return controller

    def start_service(self, prefix=()):
        self.service = self.processes.start("ftbridge", list(prefix) + command(FTBRIDGE))
        return self.service

    def start_second_service(self):
        """Another copy in the same working directory, as an administrator
        who runs the program by hand beside the service would start it."""
        return self.processes.start("ftbridge_second", command(FTBRIDGE))

    def start_all(self, *controller_options, controller=True):
        """The template, the sensor, the controller (unless not wanted) and
        the service."""
        self.install_template()
        self.start_sensor()
        if controller:
            self.start_controller(*controller_options)
        self.start_service()

    def wait_exit(self, timeout=60):
        return self.service.wait(timeout)

    def stderr(self):
        return read_lines(self.service.err_path)

    def stdout(self):
        return read_lines(self.service.out_path)

    def log(self):
        return read_lines(os.path.join(self.workdir, "hgn_debug_output.txt"))

    def packages(self):
        return parse_record(self.record)[1]

    def packages_after(self, arrival_ns):
        return [p for p in self.packages() if p.arrival_ns > arrival_ns]

    def setups(self):
        return parse_record(self.record)[0]

    def wait_streaming(self, count=50, timeout=30):
        self.wait_running(lambda: len(self.packages()) >= count, timeout,
                          "%d data packages" % count)
        if self.service.poll() is not None:
            self.fail("ftbridge ended: %s" % self.service_output())

    def wait_running(self, predicate, timeout, what):
        """predicate's true value, waited for while the service runs; fails
        with what the service wrote when it ends first or the time runs out."""
        try:
            wait_for(lambda: self.service.poll() is not None or predicate(), timeout, what=what)
        except AssertionError as error:
            self.fail("%s\n%s" % (error, self.service_output()))
        value = predicate()
        if not value:
            self.fail("ftbridge ended (status %s) before %s\n%s"
                      % (self.service.poll(), what, self.service_output()))
        return value

    def service_output(self):
        """The service's standard error and the ends of its standard output
        (the library's lines until the log file opens) and of its log, for a
        failure."""
        try:
            log = self.log()[-40:]
        except OSError as error:  # a case may put something else in its place
            log = [str(error)]
        return "standard error:\n%s\nstandard output (end):\n%s\nlog (end):\n%s" % (
            "\n".join(self.stderr()), "\n".join(self.stdout()[-40:]), "\n".join(log))

    def interrupt(self):
        self.service.send_signal(signal.SIGINT)
        return self.wait_exit(30)

    def assert_messages_in_readme(self):
        """Every line the service wrote on standard error, and every WARN and
        ERROR line of the library (standard output, then the log file),
        stands in the README's messages table."""
        log_path = os.path.join(self.workdir, "hgn_debug_output.txt")
        log = self.log() if os.path.exists(log_path) else []
        texts = self.stderr() + library_warnings_and_errors("\n".join(self.stdout() + log))
        self.assertEqual(unexplained(os.environ["FTBRIDGE_README"], texts), [],
                         "not in the README's messages table")

    def assert_in_order(self, lines, expected):
        position = 0
        for line in expected:
            try:
                position = lines.index(line, position) + 1
            except ValueError:
                self.fail("%r missing or out of order in:\n%s" % (line, "\n".join(lines)))


class StartupFailureTest(ServiceTest):
    """Start-up steps of the service's own that fail before any driver."""

    def assert_no_port_found(self, *between):
        """The service ends at detection, before any file is written."""
        self.assertEqual(self.wait_exit(), 1)
        self.assertEqual(self.stderr(), [
            "Detecting Tarvo sensor serial port...",
            "No USB serial ports found!",
            *between,
            "ERROR: Could not detect Tarvo sensor port. Please check USB connection.",
        ])
        self.assertFalse(os.path.exists(os.path.join(self.workdir, "tarvo_binary_runtime.json")))

    def test_no_sensor_device(self):
        """Both serial interfaces search as they always have, and so does a
        template whose interface the service cannot tell (the driver would
        refuse it later)."""
        for name in ("Tarvo_Binary", "Tarvo_Binary_gen0", "tarvo_socket", None):
            with self.subTest(interface=name):
                config = template()
                if name is None:
                    del config["driver_config"]["communication_interface_name"]
                else:
                    config["driver_config"]["communication_interface_name"] = name
                self.install_template(json.dumps(config))
                self.start_service()
                self.assert_no_port_found()

    def plain_port(self, number=0):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        private_namespace.link_device("/dev/ttyACM%d" % number, os.ttyname(slave))
        return master

    def hold_port(self, number=0):
        """Another program's exclusive lock on the port."""
        holder = os.open("/dev/ttyACM%d" % number, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def test_port_held_by_another_program_is_passed_over_and_named(self):
        master = self.plain_port()
        self.hold_port()
        self.install_template()
        self.start_service()
        self.assert_no_port_found(HELD)
        os.set_blocking(master, False)
        with self.assertRaises(BlockingIOError, msg="bytes sent to the held port"):
            os.read(master, 1)

    def test_free_port_after_a_held_one_is_taken(self):
        self.plain_port(0)
        self.plain_port(1)
        self.hold_port(0)
        self.start_service()
        self.assertEqual(self.wait_exit(), 1)
        self.assertEqual(self.stderr()[:3], [
            "Detecting Tarvo sensor serial port...",
            "Found port: /dev/ttyACM1",
            "Using port: /dev/ttyACM1",
        ])

    def test_missing_template(self):
        self.plain_port()
        self.start_service()
        self.assertEqual(self.wait_exit(), 1)
        self.assertEqual(self.stderr(), [
            "Detecting Tarvo sensor serial port...",
            "Found port: /dev/ttyACM0",
            "Using port: /dev/ttyACM0",
            "Failed to open template JSON file: tarvo_binary.json",
            "ERROR: Failed to create runtime configuration file",
        ])

    def test_broken_template(self):
        self.plain_port(2)
        self.plain_port(5)
        self.install_template('{"driver_config": ')
        self.start_service()
        self.assertEqual(self.wait_exit(), 1)
        lines = self.stderr()
        self.assertEqual(lines[:4], [
            "Detecting Tarvo sensor serial port...",
            "Found port: /dev/ttyACM2",
            "Found port: /dev/ttyACM5",
            "Using port: /dev/ttyACM2",
        ])
        self.assertTrue(lines[4].startswith(
            "Error creating runtime config: [json.exception.parse_error.101]"), lines)
        self.assertEqual(lines[5:], ["ERROR: Failed to create runtime configuration file"])

    def test_configurations_the_driver_cannot_parse_end_with_its_reason(self):
        """A template whose JSON the driver refuses: the service writes the
        runtime copy, then ends with the parser's reason on standard error,
        a line the README explains."""
        def without(key):
            def change(config):
                del config[key]
            return change

        def socket_without_address(config):
            config["communication_interface_name"] = "Tarvo_Socket"
            config["communication_interface_params"] = {}

        def baudrate_in_quotes(config):
            config["communication_interface_params"]["baudrate"] = "2000000"

        cases = (
            (without("serial_number"),
             "[json.exception.out_of_range.403] key 'serial_number' not found"),
            (baudrate_in_quotes,
             "[json.exception.type_error.302] type must be number, but is string"),
            (socket_without_address,
             "[json.exception.out_of_range.403] key 'sensor_ip_address' not found"),
        )
        self.plain_port()
        for change, reason in cases:
            with self.subTest(reason=reason):
                config = template()
                change(config["driver_config"])
                self.install_template(json.dumps(config))
                self.start_service()
                self.assertEqual(self.wait_exit(), 1)
                lines = self.stderr()
                self.assertEqual(lines[-2:], [
                    "Runtime configuration created: " + RUNTIME,
                    "Error parsing driver configuration file: " + reason,
                ])
                self.assert_messages_in_readme()

    def test_driver_refusing_its_configuration_ends_with_status_one(self):
        self.plain_port()
        config = template()
        config["driver_config"]["communication_interface_name"] = "tarvo_binary"
        self.install_template(json.dumps(config))
        self.start_service()
        self.assertEqual(self.wait_exit(), 1)
        self.assertIn("Error parsing driver configuration file: Unsupported communication "
                      "interface: tarvo_binary", self.stderr())


class StreamingTest(ServiceTest):
    """The service streaming, its settings server, reconfiguration and SIGINT."""

    @skip_under_emulator(SIGNAL_JOIN)
    def test_streams_serves_settings_reconfigures_and_stops_on_sigint(self):
        self.start_all()
        self.wait_streaming()

        # What the user sees on standard error, and the runtime configuration.
        self.assertEqual(self.stderr()[:6], [
            "Detecting Tarvo sensor serial port...",
            "Found port: /dev/ttyACM0",
            "Using port: /dev/ttyACM0",
            "Updated com_port to: /dev/ttyACM0",
            "Updated app_submode to: 9",
            "Runtime configuration created: tarvo_binary_runtime.json",
        ])
        log_path = os.path.join(os.path.realpath(self.workdir), "hgn_debug_output.txt")
        self.assertEqual(self.stderr().count("Log continues in " + log_path), 1, self.stderr())
        runtime_path = os.path.join(self.workdir, "tarvo_binary_runtime.json")
        expected = template()
        expected["driver_config"]["communication_interface_params"]["com_port"] = PORT
        expected["driver_config"]["sensor_operation_params"]["app_submode"] = 9
        self.assertEqual(read_finished(runtime_path),
                         json.dumps(expected, indent=4, sort_keys=True, ensure_ascii=False))
        self.assert_in_order(self.log(), [
            "Start log file",
            "Successful setup: Recipe id = 1",
            'Type of "input recipe": VECTOR6D',
        ])
        self.assertEqual(self.setups()[0][1], "external_force_torque")

        rpc = xmlrpc_proxy()
        self.check_settings_methods(rpc)
        self.check_arithmetic(rpc)
        self.check_rate(500.0, seconds=3.0)
        self.check_rate_report(500.0, after="Start log file")
        self.check_reconfiguration(rpc, runtime_path)

        self.assertEqual(self.interrupt(), 2)
        self.assertIn("Close ports!", self.stderr())
        log = self.log()
        self.assert_in_order(log, ["Interrupt signal (2) received."])
        after = log[log.index("Interrupt signal (2) received."):]
        self.assertTrue(after[-1].endswith("Driver class destroyed"), after)
        count = len(self.packages())
        time.sleep(0.3)
        self.assertEqual(len(self.packages()), count, "packages after the end")
        self.assert_messages_in_readme()

    def check_settings_methods(self, rpc):
        names = rpc.system.listMethods()
        for name in ("get_title", "set_title", "set_bias", "set_output", "get_sample_freq",
                     "configure_sensor", "enable_filter", "is_running", "system.listMethods"):
            self.assertIn(name, names)
        self.assertEqual(rpc.system.methodSignature("enable_filter"), [["int", "boolean", "int"]])
        self.assertEqual(rpc.get_title(), "Morvandel (C++)")
        self.assertEqual(rpc.set_title("Rig 2"), "Rig 2")
        self.assertEqual(rpc.get_title(), "Rig 2 (C++)")
        self.assertEqual(rpc.get_sample_freq(), 500.0)
        self.assertIs(rpc.is_running(), True)
        with self.assertRaises(xmlrpc.client.Fault):
            rpc.set_bias(1.0, 2.0, 3.0, 4.0, 5.0)
        with self.assertRaises(xmlrpc.client.Fault):
            rpc.set_bias(1.0, 2.0, 3, 4.0, 5.0, 6.0)
        with self.assertRaises(xmlrpc.client.Fault):
            rpc.no_such_method()
        self.assertEqual(rpc.enable_filter(True, 5), 1)

    def wait_packages_after(self, arrival_ns, count):
        return wait_for(lambda: len(self.packages_after(arrival_ns)) >= count and
                        self.packages_after(arrival_ns), 20, what="packages")

    def wait_values(self, asked_ns, expected, places):
        """The newest package's values, 20 packages after the first one since
        `asked_ns` that carries `expected`. A setting is in force from the
        service's next cycle on, but on a loaded machine the controller double
        may still be reading any number of packages sent before it."""
        def carries(package):
            return all(round(got - want, places) == 0
                       for got, want in zip(package.values, expected))

        first = wait_for(lambda: next((p for p in self.packages_after(asked_ns)
                                       if carries(p)), None), 20, what="the new setting")
        return self.wait_packages_after(first.arrival_ns, 20)[-1].values

    def check_arithmetic(self, rpc):
        packages = self.packages()
        self.assertTrue(all(p.size == 52 and p.type == "U" and p.recipe_id == 1
                            for p in packages))
        for value in packages[-1].values:
            self.assertAlmostEqual(value, 0.0, places=5, msg="tared output")

        # The step through the 50 Hz filter: alpha of it, then the rest.
        before = time.monotonic_ns()
        self.sensor.send_signal(signal.SIGUSR1)

        def changed_packages():
            changed = [p for p in self.packages_after(before) if abs(p.values[0]) > 1e-9]
            return len(changed) >= 100 and changed

        changed = wait_for(changed_packages, 30, what="100 packages after the step")
        first = changed[0].values
        ratio = first[0] / REMAPPED_DELTA[0]
        # The first changed package sees the step after one or, when the frame
        # arrived between two ticks, after the same single update.
        self.assertAlmostEqual(ratio, ALPHA_50HZ, places=4)
        self.assertAlmostEqual(changed[1].values[0] / REMAPPED_DELTA[0],
                               1 - (1 - ALPHA_50HZ) ** 2, places=4)
        for got, want in zip(changed[-1].values, REMAPPED_DELTA):
            self.assertAlmostEqual(got, want, places=5)

        # Filter off: the remapped value exactly; bias mode subtracts.
        self.assertEqual(rpc.enable_filter(False, 1), 0)
        before = time.monotonic_ns()
        self.assertEqual(rpc.set_bias(1.0, 1.0, 1.0, 1.0, 1.0, 1.0), 0)
        latest = self.wait_values(before, [want - 1.0 for want in REMAPPED_DELTA], 5)
        for got, want in zip(latest, REMAPPED_DELTA):
            self.assertAlmostEqual(got, want - 1.0, places=5)

        # Output mode: the offset latched from the estimate, the desired
        # output added, and the two print lines in the log.
        before = time.monotonic_ns()
        self.assertEqual(rpc.set_output(10.0, 20.0, 30.0, 40.0, 50.0, 60.0), 0)
        latest = self.wait_values(before, (10.0, 20.0, 30.0, 40.0, 50.0, 60.0), 4)
        for got, want in zip(latest, (10.0, 20.0, 30.0, 40.0, 50.0, 60.0)):
            self.assertAlmostEqual(got, want, places=4)
        log = self.log()
        printed = [line for line in log if line.startswith("Set to desired output: ")]
        self.assertEqual(len(printed), 1)
        self.assertEqual([float(v) for v in printed[0].split(": ")[1].split(" ")],
                         [10.0, 20.0, 30.0, 40.0, 50.0, 60.0])
        offsets = log[log.index(printed[0]) + 1]
        self.assertTrue(offsets.startswith("Offset: "), offsets)
        for got, want in zip(map(float, offsets.split(": ")[1].split(" ")), REMAPPED_DELTA):
            self.assertAlmostEqual(got, want, places=2)
        self.assertEqual(rpc.enable_filter(True, 1), 0)

    def check_rate(self, frequency, seconds):
        """The package rate, judged generously: a loaded machine delays the
        loop and the double alike, and the figures belong to the benchmark."""
        start = time.monotonic_ns()
        time.sleep(seconds)
        window = self.packages_after(start)
        span = (window[-1].arrival_ns - window[0].arrival_ns) / 1e9
        rate = (len(window) - 1) / span
        self.assertGreater(rate, frequency * 0.5)
        self.assertLess(rate, frequency * 2.0)

    def check_rate_report(self, frequency, after):
        """The first loop-rate report after the line `after`, on the service's
        own clock: the loop runs on absolute deadlines from its (re)start, so
        it can fall behind under load but never gets ahead of them."""
        def report():
            log = plain(self.log())
            if after not in log:
                return None
            start = len(log) - 1 - log[::-1].index(after)
            lines = [i for i in range(start, len(log)) if log[i].startswith("Loop rate: ")]
            return lines and (log, lines[0])
        log, index = wait_for(report, 20, what="a loop-rate report")
        # "Loop rate: 500.00 Hz (2500 iterations in 5.00s)", then an empty line
        match = re.fullmatch(r"Loop rate: (\d+\.\d\d) Hz \((\d+) iterations in (\d+\.\d\d)s\)",
                             log[index])
        self.assertIsNotNone(match, log[index])
        self.assertEqual(log[index + 1], "")
        rate, count, seconds = float(match[1]), int(match[2]), float(match[3])
        self.assertGreaterEqual(seconds, 5.0)
        # Both numbers are shown rounded to 10 ms and 0.01 Hz.
        self.assertAlmostEqual(rate, count / seconds, delta=count * 0.005 / seconds ** 2 + 0.01)
        self.assertLessEqual(count, frequency * (seconds + 0.005) + 2)
        self.assertGreater(count, frequency * seconds * 0.5)

    def check_reconfiguration(self, rpc, runtime_path):
        started = time.monotonic()
        self.assertEqual(rpc.configure_sensor(250.0), 0)
        self.assertGreater(time.monotonic() - started, 0.5, "answered before the rebuild")
        lines = self.stderr()
        self.assertIn("Reconfiguring sensor...", lines)
        self.assertEqual(lines[-1], "Runtime configuration created: tarvo_binary_runtime.json")
        # On a serial interface the rebuild searches again, as at start-up
        # but for the first line.
        self.assertEqual(lines[lines.index("Reconfiguring sensor..."):], [
            "Reconfiguring sensor...",
            "Found port: /dev/ttyACM0",
            "Using port: /dev/ttyACM0",
            "Updated com_port to: /dev/ttyACM0",
            "Updated app_submode to: 6",
            "Runtime configuration created: tarvo_binary_runtime.json",
        ])
        # The old driver goes down before the new one is built, and is destroyed
        # only once the new one has been constructed.
        self.assert_in_order(plain(self.log()), [
            "[tarvo_DRIVER] TarvoDriver in FINALIZED state",
            "[tarvo_INFO] Configuration file has been parsed successfully",
            "[tarvo_INFO] Driver class destroyed",
            "[tarvo_DRIVER] TarvoDriver in ACTIVE state",
        ])
        runtime = json.loads(read_finished(runtime_path))
        self.assertEqual(runtime["driver_config"]["sensor_operation_params"]["app_submode"], 6)
        self.assertEqual(rpc.get_sample_freq(), 250.0)
        self.assertIs(rpc.is_running(), True)
        self.check_rate(250.0, seconds=3.0)
        self.check_rate_report(250.0, after="[tarvo_DRIVER] TarvoDriver in ACTIVE state")


class OffSerialCase:
    """On an interface without a serial port, in a /dev without any
    /dev/ttyACM device: one line says where the sensor is instead of the port
    search, the runtime copy is the template's but for the sub-mode (no
    com_port written, so none warned about), configure_sensor rebuilds the
    driver, which streams again, and SIGINT ends the service with 2. A class
    using it gives interface_line(), start_off_serial() (returns the template
    it installed) and set_wrench(values)."""

    def no_serial_lines(self, lines):
        return [line for line in lines if line.startswith(SEARCH_LINES) or "com_port" in line]

    def wait_wrench(self, after_ns, expected):
        def settled():
            later = self.packages_after(after_ns)
            return len(later) >= 100 and all(
                abs(got - want) < 1e-5 for got, want in zip(later[-1].values, expected))
        wait_for(settled, 60, what="%s in the packages" % (expected,))

    def expected_runtime(self, config, submode):
        config = copy.deepcopy(config)
        config["driver_config"].setdefault("sensor_operation_params", {})["app_submode"] = submode
        return json.dumps(config, indent=4, sort_keys=True, ensure_ascii=False)

    @skip_under_emulator(SIGNAL_JOIN)
    def test_streams_rebuilds_and_stops_without_any_serial_port(self):
        self.assertEqual(glob.glob("/dev/ttyACM*"), [])
        config = self.start_off_serial()
        self.wait_streaming()
        line = self.interface_line()
        self.assertEqual(self.stderr()[:3], [line, "Updated app_submode to: 9",
                                             "Runtime configuration created: " + RUNTIME])
        runtime_path = os.path.join(self.workdir, RUNTIME)
        self.assertEqual(read_finished(runtime_path), self.expected_runtime(config, 9))
        for value in self.packages()[-1].values:
            self.assertAlmostEqual(value, 0.0, places=5, msg="tared output")

        rebuilt = time.monotonic_ns()
        with xmlrpc_proxy(120) as rpc:
            self.assertEqual(rpc.configure_sensor(250.0), 0)
        lines = self.stderr()
        self.assertIn("Reconfiguring sensor...", lines)
        self.assertEqual(lines[lines.index("Reconfiguring sensor..."):][:4], [
            "Reconfiguring sensor...", line, "Updated app_submode to: 6",
            "Runtime configuration created: " + RUNTIME])
        self.assertEqual(read_finished(runtime_path), self.expected_runtime(config, 6))
        self.assert_in_order(plain(self.log()), [
            "[tarvo_DRIVER] TarvoDriver in FINALIZED state",
            "[tarvo_INFO] Configuration file has been parsed successfully",
            "[tarvo_INFO] Driver class destroyed",
            "[tarvo_DRIVER] TarvoDriver in ACTIVE state",
        ])
        # The rebuilt driver streams the sensor's frames: its next wrench,
        # remapped and tared, reaches the controller.
        self.wait_packages_after(rebuilt, 50)
        stepped = time.monotonic_ns()
        self.set_wrench(STEP)
        self.wait_wrench(stepped, REMAPPED_DELTA)

        self.assertEqual(self.interrupt(), 2)
        self.assertIn("Close ports!", self.stderr())
        self.assertIn("Interrupt signal (2) received.", self.log())
        self.assertEqual(self.stderr().count(line), 2, self.stderr())
        self.assertEqual(self.no_serial_lines(self.stderr()), [])
        self.assert_messages_in_readme()
        self.assertEqual(self.no_serial_lines(plain(self.stdout()) + plain(self.log())), [])
        self.assertEqual(glob.glob("/dev/ttyACM*"), [])

    def wait_packages_after(self, arrival_ns, count):
        return wait_for(lambda: len(self.packages_after(arrival_ns)) >= count, 60,
                        what="%d packages" % count)

    @skip_under_emulator(SIGNAL_JOIN)
    def test_leaves_an_unrelated_serial_device_unopened(self):
        """A controller's own /dev/ttyACM0 (here a pseudo-terminal) is never
        opened, neither at start-up nor at a rebuild."""
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        private_namespace.link_device(PORT, os.ttyname(slave))
        opens = OpenWatch(os.ttyname(slave))
        self.addCleanup(opens.close)
        self.start_off_serial()
        self.wait_streaming()
        with xmlrpc_proxy(120) as rpc:
            self.assertEqual(rpc.configure_sensor(250.0), 0)
        self.assertEqual(self.interrupt(), 2)
        self.assertFalse(opens.opened(), "the service opened " + PORT)
        self.assertEqual(self.no_serial_lines(self.stderr()), [])
        runtime = json.loads(read_finished(os.path.join(self.workdir, RUNTIME)))
        self.assertNotIn("com_port", runtime["driver_config"]["communication_interface_params"])


class OpenWatch:
    """Whether a file has been opened since the watch began (inotify IN_OPEN;
    the kernel folds repeated opens into one event, so this is no count)."""

    IN_OPEN = 0x20

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify on " + path)
        self.seen = False

    def opened(self):
        try:
            self.seen = self.seen or bool(os.read(self.fd, 4096))
        except BlockingIOError:
            pass
        return self.seen

    def close(self):
        os.close(self.fd)


class SocketStreamingTest(OffSerialCase, ServiceTest):
    """ftbridge on "Tarvo_Socket": the network sensor double on 127.0.0.2
    (commands over TCP port 23, frames as UDP datagrams to 127.0.0.1) in the
    test's network namespace."""

    def interface_line(self):
        return "Using Tarvo_Socket: sensor at %s, TCP port 23 (no serial port)" % SENSOR_ADDRESS

    def start_off_serial(self):
        config = template()
        config["driver_config"]["communication_interface_name"] = "Tarvo_Socket"
        config["driver_config"]["communication_interface_params"] = {
            "sensor_ip_address": SENSOR_ADDRESS}
        self.install_template(json.dumps(config, indent=4))
        self.assertTrue(NETWORK_SENSOR, "the network sensor double was not built")
        self.sensor = self.processes.start(
            "network_sensor", command(NETWORK_SENSOR, "--wrench", ",".join(map(str, BASE))),
            ready_line=True, stdin=subprocess.PIPE)
        self.addCleanup(self.sensor.stdin.close)
        self.start_controller()
        self.start_service()
        return config

    def set_wrench(self, values):
        line = "wrench " + ",".join(map(str, values))
        self.sensor.stdin.write((line + "\n").encode())
        self.sensor.stdin.flush()
        wait_for(lambda: "ok " + line in read_lines(self.sensor.out_path), 20,
                 what="the sensor to take " + line)


class RtdeFailureTest(ServiceTest):
    """The controller refusing, answering badly or not being there."""

    def test_nothing_listening_on_the_rtde_port(self):
        self.start_all(controller=False)
        self.assertEqual(self.wait_exit(), 1)
        self.assertEqual(self.stderr()[-1], "RTDE socket connection failed: Connection refused")
        log = self.log()
        self.assertEqual(log[0], "Start log file")
        self.assertTrue(log[-1].endswith("Driver class destroyed"), log)

    def test_controller_that_never_accepts_the_connection(self):
        self.install_template()
        self.start_sensor()
        self.start_controller("--never-accept")
        self.assertTrue(rtde_connect_waits(), "a connect to the controller did not wait")
        started = time.monotonic()
        self.start_service()
        self.assertEqual(self.wait_exit(60), 1)
        # Far within the kernel's two minutes of retries, which a blocking
        # connect would wait out.
        self.assertLess(time.monotonic() - started, 30.0)
        self.assertEqual(self.stderr()[-1], "RTDE socket connection failed: Connection timed out")
        log = self.log()
        self.assertEqual(log[0], "Start log file")
        self.assertTrue(log[-1].endswith("Driver class destroyed"), log)
        self.assertEqual(parse_record(self.record), ([], [], []))
        self.assert_messages_in_readme()

    def test_recipe_refused_for_more_than_twenty_seconds(self):
        started = time.monotonic()
        self.start_all("--refuse-seconds", "1000")
        self.assertEqual(self.wait_exit(60), 1)
        # The service gives up on its own clock, after more than 20 s with a
        # pause of 1 s after each refusal: load makes the attempts fewer,
        # never more.
        self.assertGreater(time.monotonic() - started, 20.0)
        log = self.log()
        refusals = log.count("Could not yet setup RTDE connection.")
        self.assertIn(refusals, range(10, 24))
        self.assertEqual(log.count("Setup failed!"), refusals)
        self.assertEqual(log[log.index("Setup RTDE connection failed!") - 1],
                         "Could not yet setup RTDE connection.")
        setups = self.setups()
        self.assertEqual(len(setups), refusals)
        gaps = [(b[0] - a[0]) / 1e9 for a, b in zip(setups, setups[1:])]
        self.assertTrue(all(gap > 0.5 for gap in gaps), gaps)
        self.assertTrue(log[-1].endswith("Driver class destroyed"), log)

    @skip_under_emulator(SIGNAL_JOIN)
    def test_recipe_accepted_after_some_refusals(self):
        self.start_all("--refuse-seconds", "2.5")
        self.wait_streaming()
        log = self.log()
        # The double refuses for 2.5 s from the first request; requests come
        # at least 1 s apart, later under load.
        self.assertIn(log.count("Could not yet setup RTDE connection."), range(1, 5))
        self.assertIn("Successful setup: Recipe id = 1", log)
        self.assertEqual(self.interrupt(), 2)

    @skip_under_emulator(SIGNAL_JOIN)
    def test_text_message_reply_counts_as_not_set_up(self):
        self.start_all("--reply", "M")
        wait_for(lambda: self.log().count("Could not yet setup RTDE connection.") >= 2, 20,
                 what="two refusals")
        self.assertIn("Message: input recipe not available", self.log())
        self.assertEqual(self.interrupt(), 2)
        self.assertIn("Interrupt signal (2) received.", self.log())

    @skip_under_emulator(SIGNAL_JOIN)
    def test_malformed_reply_never_counts_as_set_up(self):
        self.start_all("--reply", "malformed")
        wait_for(lambda: self.log().count("Could not yet setup RTDE connection.") >= 2, 20,
                 what="two refusals")
        self.assertIn("Invalid RTDE reply size: 2", self.log())
        self.assertEqual(self.packages(), [])
        self.assertEqual(self.interrupt(), 2)

    def test_controller_closing_during_setup(self):
        self.start_all("--reply", "close")
        self.assertEqual(self.wait_exit(), 1)
        self.assertIn("Reading HEADER.size failed!", self.log())


class ClockStepTest(ServiceTest):
    """The recipe set-up's limit with the service's wall clock stepped an
    hour while it runs, as NTP steps a controller's clock when it first syncs
    it: as long as ever on the steady clock, the clock these cases time it
    with."""

    # Seconds after the start: after the first set-up attempt, well within
    # the limit.
    STEP_AFTER = 8.0

    def check_recipe_limit(self, shift):
        self.install_template()
        self.start_sensor()
        self.start_controller("--refuse-seconds", "1000")
        started = time.monotonic()
        self.start_service(prefix=clock_shifted(FTBRIDGE, shift, self.STEP_AFTER))
        self.assertEqual(self.wait_exit(60), 1)
        ended = time.monotonic()
        first_attempt = self.setups()[0][0] / 1e9
        self.assertLess(first_attempt, started + self.STEP_AFTER,
                        "the set-up began only after the clock was stepped")
        log = self.log()
        self.assertIn("Setup RTDE connection failed!", log)
        self.assertGreater(ended - first_attempt, 20.0)
        self.assertIn(log.count("Could not yet setup RTDE connection."), range(10, 24))

    def test_recipe_limit_with_the_clock_stepped_back(self):
        self.check_recipe_limit(-HOUR)

    def test_recipe_limit_with_the_clock_stepped_forward(self):
        self.check_recipe_limit(HOUR)


class UnansweredSetupCase(ServiceTest):
    """A controller that takes the connection and never answers the set-up
    whole: every attempt runs out after its time, and the set-up limit ends
    the service as it does for refusals."""

    def check_the_set_up_limit_ends_the_service(self, *controller_options):
        started = time.monotonic()
        self.start_all(*controller_options)
        self.assertEqual(self.wait_exit(90), 1)
        # More than 20 s on the service's clock; each attempt waits 2 s and
        # pauses 1 s, about 8 of them in all: load makes them fewer, never more.
        self.assertGreater(time.monotonic() - started, 20.0)
        log = self.log()
        refusals = log.count("Could not yet setup RTDE connection.")
        self.assertIn(refusals, range(3, 10), log)
        self.assertEqual(log.count(NO_ANSWER), refusals, log)
        self.assertEqual(log[log.index("Setup RTDE connection failed!") - 1],
                         "Could not yet setup RTDE connection.")
        self.assertEqual(len(self.setups()), refusals)
        self.assertEqual(self.packages(), [])
        self.assertTrue(log[-1].endswith("Driver class destroyed"), log)
        self.assert_messages_in_readme()


class SilentControllerTest(UnansweredSetupCase):
    def test_controller_that_never_answers_the_set_up(self):
        self.check_the_set_up_limit_ends_the_service("--reply", "silent")


class HalfReplyTest(UnansweredSetupCase):
    def test_controller_that_sends_half_a_reply_and_stops(self):
        self.check_the_set_up_limit_ends_the_service("--reply", "half")
        self.assertEqual([e[0] for e in parse_record(self.record)[2]].count("reply"), 1)

    @skip_under_emulator(SIGNAL_JOIN)
    def test_reply_finished_after_its_attempt_ran_out_sets_up(self):
        # The first byte of each reply, then the rest 3 s later: the next
        # attempt reads on from the second byte, not from a new header.
        self.start_all("--split-reply", "1", "--split-pause", "3")
        self.wait_streaming()
        log = self.log()
        self.assertIn(NO_ANSWER, log)
        self.assertIn("Successful setup: Recipe id = 1", log)
        self.assertFalse([line for line in log if line.startswith("Invalid RTDE reply size")])
        self.assertTrue(all(p.size == 52 and p.type == "U" and p.recipe_id == 1
                            for p in self.packages()))
        self.assertEqual(self.interrupt(), 2)
        self.assert_messages_in_readme()


@skip_under_emulator(SIGNAL_JOIN)
class SettingsClientGoneTest(ServiceTest):
    """Settings clients that leave before their answer, against a service
    started with the default SIGPIPE action, as a terminal or a launcher
    that restores the default actions starts it."""

    def test_clients_that_leave_before_their_answer_end_nothing(self):
        self.install_template()
        self.start_sensor()
        self.start_controller()
        self.start_service(prefix=default_sigpipe())
        self.wait_streaming()
        post_and_leave(reset=False)
        post_and_leave(reset=True)
        self.assertTrue(configure_and_give_up(250.0, 0.5), "configure_sensor answered at once")
        # Its answer goes out to the closed connection once the rebuild is
        # done and the loop streams again.
        wait_for(lambda: self.service.poll() is not None or
                 "Reconfiguring sensor..." in self.stderr(), 30, what="the reconfiguration")
        rebuilt = time.monotonic_ns()
        wait_for(lambda: self.service.poll() is not None or
                 len(self.packages_after(rebuilt)) >= 100, 30, what="packages after the rebuild")
        time.sleep(0.5)
        post_and_leave(reset=False)
        post_and_leave(reset=True)
        before = time.monotonic_ns()
        wait_for(lambda: self.service.poll() is not None or
                 len(self.packages_after(before)) >= 100, 30, what="packages after the clients")
        self.assertIsNone(self.service.poll(), "ftbridge ended: %s" % self.stderr())
        self.assertEqual(xmlrpc_proxy().get_title(), "Morvandel (C++)")
        self.assertEqual(xmlrpc_proxy().get_sample_freq(), 250.0)
        self.assertEqual(self.interrupt(), 2)
        self.assertIn("Interrupt signal (2) received.", self.log())
        self.assert_messages_in_readme()


class MidRunFailureTest(ServiceTest):
    """Peers going away while the service streams."""

    @skip_under_emulator(SIGNAL_JOIN)
    def test_controller_closing_mid_run_does_not_end_the_service(self):
        self.install_template()
        self.start_sensor()
        self.start_controller("--close-after", "100")
        self.start_service()
        wait_for(lambda: ("closed" in [e[0] for e in parse_record(self.record)[2]]), 30,
                 what="the controller to close")
        # Said once, on standard error and in the log; the loop goes on and
        # reports its rate as before.
        wait_for(lambda: [line for line in self.log() if CONNECTION_LOST.fullmatch(line)], 20,
                 what="the lost connection in the log")
        wait_for(lambda: any(line.startswith("Loop rate: ") for line in
                             self.log()[self.lost_line_index():]), 30,
                 what="a loop-rate line after the lost connection")
        self.assertIsNone(self.service.poll(), "ftbridge ended: %s" % self.stderr())
        self.assertEqual(len([line for line in self.stderr()
                              if line.startswith(LOST_PREFIX)]), 1, self.stderr())
        self.assertTrue(CONNECTION_LOST.fullmatch(
            [line for line in self.stderr() if line.startswith(LOST_PREFIX)][0]))
        self.assertEqual(len([line for line in self.log() if line.startswith(LOST_PREFIX)]), 1)
        self.assertIs(xmlrpc_proxy().is_running(), True)
        self.assertEqual(self.interrupt(), 2)
        self.assert_messages_in_readme()

    def lost_line_index(self):
        log = self.log()
        return [i for i, line in enumerate(log) if line.startswith(LOST_PREFIX)][0]

    def test_sensor_vanishing_mid_run_ends_with_a_message(self):
        self.start_all()
        self.wait_streaming()
        self.sensor.kill()
        self.sensor.wait()
        self.assertEqual(self.wait_exit(30), 1)
        self.assertTrue(self.stderr()[-1], "an error message")
        self.assertEqual(self.stderr()[-1],
                         "Driver experienced a fatal error that could not be resolved")
        self.assertNotIn("Close ports!", self.stderr())
        # The port hung up: the reader says so, then the watchdog finds the
        # data stopped.
        errors = library_warnings_and_errors("\n".join(self.log()))
        self.assertIn("read() error in processFrames: the port hung up", errors)
        self.assertIn("Communication interrupted", errors)
        self.assert_messages_in_readme()


STOPPED_TAKING = "RTDE controller stopped taking packages; dropping them"
LOST_PREFIX = "RTDE connection to the controller lost ("
# On a connection the controller closed, the first failed send meets its
# reset; later ones a broken pipe.
CONNECTION_LOST = re.compile(r"RTDE connection to the controller lost \((Connection reset by peer|"
                             r"Broken pipe)\); the service does not reconnect: restart it")
NO_ANSWER = "No answer to the RTDE set-up within 2 s"
TAKES_AGAIN_PREFIX = "RTDE controller takes packages again"
# A wait of the service that a signal must end at once, against a double that
# would keep it waiting far longer.
SIGNAL_BOUND_SECONDS = 10


@skip_under_emulator(SIGNAL_JOIN)
class RtdeLinkTest(ServiceTest):
    """What a real controller does on the link: text messages, stalls,
    refusals in the type text."""

    def test_packages_go_out_at_once_also_after_controller_messages(self):
        self.start_all("--message-every", "0.25")
        self.wait_streaming()
        self.assertEqual(rtde_socket_option(self.service.pid, socket.IPPROTO_TCP,
                                            socket.TCP_NODELAY), 1)
        # The connect runs non-blocking; the socket blocks again after it.
        self.assertTrue(rtde_socket_blocks(self.service.pid))
        wait_for(lambda: len([e for e in parse_record(self.record)[2] if e[0] == "message"])
                 >= 12, 30, what="twelve controller messages")
        _, packages, events = parse_record(self.record)
        arrivals = [p.arrival_ns for p in packages]
        worst = []
        for kind, sent in events:
            if kind != "message" or sent + 200000000 > arrivals[-1]:
                continue
            gaps = [b - a for a, b in zip(arrivals, arrivals[1:]) if sent <= b <= sent + 200000000]
            worst.append(max(gaps) / 1e6)
        # Packages held back for the controller's delayed acknowledgement
        # show as a gap of 40 ms or more after every message; a busy machine
        # may stretch an odd gap, never most of them.
        held = [gap for gap in worst if gap >= 35.0]
        self.assertLess(len(held), 0.75 * len(worst), worst)
        self.assertEqual(self.interrupt(), 2)

    def test_stalled_controller_drops_whole_packages_and_is_reported_once(self):
        self.start_all("--stall-after", "300", "--stall-seconds", "3", "--receive-buffer", "4096")
        self.wait_running(lambda: any(line.startswith(TAKES_AGAIN_PREFIX)
                                      for line in self.stderr()),
                          60, "the controller to take packages again")
        before = time.monotonic_ns()
        self.wait_running(lambda: len(self.packages_after(before)) >= 200, 30, "packages")
        # One line at each end of a stall, in turn. A loaded machine may hold
        # the double back long enough for a stall of its own after the one
        # it was asked for.
        ends = [line for line in self.stderr()
                if line == STOPPED_TAKING or line.startswith(TAKES_AGAIN_PREFIX)]
        self.assertGreaterEqual(len(ends), 2, ends)
        for index, line in enumerate(ends):
            self.assertEqual(line == STOPPED_TAKING, index % 2 == 0, ends)
        # Framing intact: every package the controller parsed is whole.
        packages = self.packages()
        self.assertTrue(all(p.size == 52 and p.type == "U" and p.recipe_id == 1
                            for p in packages))
        for value in packages[-1].values:
            self.assertAlmostEqual(value, 0.0, places=5)
        self.assertIs(xmlrpc_proxy().is_running(), True)
        self.assertEqual(self.interrupt(), 2)

    def check_refused_by_type(self, type_text, *options):
        self.start_all(*options)
        wait_for(lambda: self.log().count("Could not yet setup RTDE connection.") >= 2, 20,
                 what="two refusals")
        log = self.log()
        self.assertNotIn("Successful setup: Recipe id = 1", log)
        self.assertIn("Setup failed!", log)
        self.assertIn('Type of "input recipe": ' + type_text, log)
        self.assertEqual(self.packages(), [])
        self.assertEqual(self.interrupt(), 2)

    def test_input_in_use_counts_as_not_set_up(self):
        self.check_refused_by_type("IN_USE", "--reply", "IN_USE")

    def test_controller_without_the_input_counts_as_not_set_up(self):
        self.check_refused_by_type("NOT_FOUND", "--without-variable", "external_force_torque")

    def test_text_message_before_the_reply(self):
        self.start_all("--messages-before-reply", "1")
        self.wait_streaming()
        log = self.log()
        messages = [line for line in log if line.startswith("Message: ")]
        self.assertTrue(messages and messages[0].endswith("input recipe not available"), log)
        self.assertIn("Successful setup: Recipe id = 1", log)
        self.assertEqual(self.interrupt(), 2)


@skip_under_emulator(SIGNAL_JOIN)
class SignalTest(ServiceTest):
    """SIGINT and SIGTERM end the service wherever it waits, with the
    interrupt lines, the driver shut down and the sensor back in CONFIG."""

    def stop_with(self, signum):
        started = time.monotonic()
        self.service.send_signal(signum)
        try:
            status = self.service.wait(SIGNAL_BOUND_SECONDS)
        except Exception:
            self.fail("still running %d s after signal %d" % (SIGNAL_BOUND_SECONDS, signum))
        self.assertEqual(status, signum)
        self.assertIn("Close ports!", self.stderr())
        log = plain(self.log())
        line = "Interrupt signal (%d) received." % signum
        self.assertIn(line, log)
        after = log[log.index(line):]
        self.assertTrue(after[-1].endswith("Driver class destroyed"), after)
        self.assertEqual(self.sensor_state_commands()[-1:], ["wh,1,2,1"], "sensor left running")
        return time.monotonic() - started

    def wait_setups(self, count):
        wait_for(lambda: len(self.setups()) >= count, 30, what="%d set-ups" % count)

    def in_setup_wait(self, signum):
        self.start_all("--reply", "silent")
        self.wait_setups(1)
        time.sleep(0.3)
        self.stop_with(signum)

    def in_setup_retries(self, signum):
        self.start_all("--refuse-seconds", "1000")
        self.wait_setups(2)
        self.stop_with(signum)

    def while_streaming(self, signum):
        self.start_all()
        self.wait_streaming()
        self.stop_with(signum)

    def stalled(self, signum):
        self.start_all("--stall-after", "100", "--stall-seconds", "300",
                       "--receive-buffer", "4096")
        wait_for(lambda: STOPPED_TAKING in self.stderr(), 60, what="the stall")
        self.stop_with(signum)

    def in_reconfiguration(self, signum):
        self.start_all()
        self.wait_streaming()
        caller, _ = configure_in_background(250.0, 30)
        wait_for(lambda: "Reconfiguring sensor..." in self.stderr(), 30,
                 what="the reconfiguration")
        self.stop_with(signum)
        caller.join(30)


def signal_case(phase, signum):
    def test(self):
        getattr(self, phase)(signum)
    return test


for _phase in ("in_setup_wait", "in_setup_retries", "while_streaming", "stalled",
               "in_reconfiguration"):
    for _signum in (signal.SIGINT, signal.SIGTERM):
        setattr(SignalTest, "test_%s_%s" % (_signum.name.lower(), _phase),
                signal_case(_phase, _signum))


class TareFailureTest(ServiceTest):
    """A tare that measured no finite wrench ends the service before it
    streams anything to the robot."""

    def test_sensor_streaming_nan_ends_with_failed_to_tare(self):
        self.install_template()
        self.start_sensor("--wrench", ",".join(["nan"] * 6))
        self.start_controller()
        self.start_service()
        self.assertEqual(self.wait_exit(), 1)
        self.assertEqual(self.stderr()[-1], "Failed to tare sensor")
        # The driver writes on standard output until the log file opens.
        lines = self.stdout() + self.log()
        errors = [line for line in lines if "ERROR" in line]
        self.assertTrue(any(re.search(r"Software tare failed: \d+ of 80 frames were measured and "
                                      r"only 0 of them had a finite wrench \(40 needed\), the "
                                      r"offset is left unchanged$", line) for line in errors),
                        errors)
        self.assertFalse(any(line.endswith("Taring completed") for line in lines), lines)
        self.assertEqual(self.packages(), [])
        self.assert_messages_in_readme()


class TemplateWarningsTest(ServiceTest):
    """A template without its optional keys and with one key too many
    streams; every warning the parser writes stands in the README."""

    @skip_under_emulator(SIGNAL_JOIN)
    def test_missing_optional_keys_and_an_unexpected_one_are_warned_about(self):
        config = template()
        driver_config = config["driver_config"]
        del driver_config["sensor_operation_params"]["wrench_offset"]
        del driver_config["sensor_operation_params"]["temperature_coefficients"]
        driver_config["driver_operation_params"] = {}
        driver_config["communication_interface_params"]["parity"] = "none"
        self.install_template(json.dumps(config))
        self.start_sensor()
        self.start_controller()
        self.start_service()
        self.wait_streaming()
        self.assertEqual(self.interrupt(), 2)
        zeros = ("Using default values: fx=0.000000, fy=0.000000, fz=0.000000, tx=0.000000, "
                 "ty=0.000000, tz=0.000000")
        warnings = library_warnings_and_errors("\n".join(self.stdout()))
        self.assertEqual(warnings[:7], [
            "Unexpected parameter 'parity' found in communication interface parameters for "
            "Tarvo_Binary. This parameter will be ignored.",
            "Sensor operation parameter 'wrench_offset' not found in the sensor operation "
            "parameters",
            zeros,
            "Sensor operation parameter 'temperature_coefficients' not found in the sensor "
            "operation parameters",
            zeros,
            "Driver operation parameter 'runtime_verbosity' not found in the driver operation "
            "parameters",
            "Using default value: true",
        ])
        self.assert_messages_in_readme()


class PortInUseTest(ServiceTest):
    @skip_under_emulator(SIGNAL_JOIN)
    def test_settings_port_taken_leaves_the_service_streaming(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.bind(("127.0.0.1", 20202))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        self.start_all()
        self.wait_streaming()
        self.assertTrue(any(line.startswith("XML-RPC settings server on port 20202 stopped: ")
                            for line in self.stderr()), self.stderr())
        self.assertEqual(self.interrupt(), 2)


@skip_under_emulator(SIGNAL_JOIN)
class HostileClientTest(ServiceTest):
    """Clients and samples that would end, stall or poison the service."""

    def test_deep_requests_values_that_are_not_finite_and_idle_connections(self):
        self.install_template()
        self.start_sensor("--step-wrench", "nan,inf,-inf,1,nan,1")
        self.start_controller()
        self.start_service()
        self.wait_streaming()
        rpc = xmlrpc_proxy()

        # Requests nested deeper than the XML library can free: a fault each.
        for body in (nested_title_call(900), nested_title_call(5000),
                     nested_title_call(25000, closed=False)):
            answer = post_raw(body)
            self.assertIn(b"faultCode", answer, answer[:300])
            self.assertIsNone(self.service.poll(), "a deep request ended the service")
        self.assertEqual(rpc.get_title(), "Morvandel (C++)")

        # Settings that are not finite are refused; extreme finite ones are not.
        self.assertEqual(rpc.enable_filter(False, 1), 0)
        for values in ((float("nan"),) + (0.0,) * 5, (0.0,) * 5 + (float("-inf"),)):
            with self.assertRaises(xmlrpc.client.Fault):
                rpc.set_bias(*values)
            with self.assertRaises(xmlrpc.client.Fault):
                rpc.set_output(*values)
        self.assertEqual(rpc.set_output(*([1.7e308] * 6)), 0)
        time.sleep(0.2)
        self.assertEqual(rpc.set_output(*([-1.7e308] * 6)), 0)
        time.sleep(0.2)
        self.assertEqual(rpc.set_bias(0.0, 0.0, 0.0, 0.0, 0.0, 0.0), 0)

        # Frames holding NaN and infinities, then the tared wrench again.
        self.sensor.send_signal(signal.SIGUSR1)
        time.sleep(0.5)
        self.sensor.send_signal(signal.SIGUSR2)
        before = time.monotonic_ns()
        wait_for(lambda: len([p for p in self.packages() if p.arrival_ns > before]) >= 50, 20,
                 what="packages after the sane frames")
        for value in self.packages()[-1].values:
            self.assertAlmostEqual(value, 0.0, places=5)
        self.assertEqual(rpc.enable_filter(True, 1), 0)
        for package in self.packages():
            self.assertTrue(all(math.isfinite(v) for v in package.values), package.values)

        # Twenty idle connections: the call is answered while all are open.
        idle = open_idle_connections(20)
        try:
            time.sleep(0.2)
            self.assertIn(b"Morvandel (C++)", post_raw(
                b'<?xml version="1.0"?><methodCall><methodName>get_title</methodName>'
                b"</methodCall>"))
            self.assertTrue(all(still_open(conn) for conn in idle),
                            "idle connections dropped before the call was answered")
        finally:
            for conn in idle:
                conn.close()
        self.assertEqual(self.interrupt(), 2)


@skip_under_emulator(SIGNAL_JOIN)
class LogFileTest(ServiceTest):
    def test_log_file_that_cannot_be_opened_leaves_standard_output(self):
        os.mkdir(os.path.join(self.workdir, "hgn_debug_output.txt"))
        self.start_all()
        self.wait_streaming()
        self.assertEqual(self.interrupt(), 2)
        out = self.stdout()
        self.assert_in_order(out, ["Start log file", "Successful setup: Recipe id = 1",
                                   "Interrupt signal (2) received."])
        self.assertFalse([line for line in self.stderr() if line.startswith("Log continues in")])


@skip_under_emulator(SIGNAL_JOIN)
class OnePortOneServiceTest(ServiceTest):
    """The service as its unit runs it, and a second copy beside it."""

    def test_streams_and_stops_as_an_unprivileged_user(self):
        self.install_template()
        self.start_sensor()
        self.start_controller()
        hand_over_to_nobody(self.workdir, PORT)
        self.start_service(prefix=UNPRIVILEGED)
        self.wait_streaming()
        self.assertEqual(process_identity(self.service.pid), (NOBODY, "0" * 16))
        self.assertEqual(xmlrpc_proxy().get_title(), "Morvandel (C++)")
        self.assertEqual(self.interrupt(), 2)
        self.assertIn("Close ports!", self.stderr())
        log = plain(self.log())
        self.assertTrue(log[-1].endswith("Driver class destroyed"), log[-5:])
        self.assertIn("Interrupt signal (2) received.", log)
        self.assertEqual(self.sensor_state_commands()[-1:], ["wh,1,2,1"], "sensor left running")

    def test_second_copy_leaves_the_running_one_alone(self):
        self.start_all()
        self.wait_streaming()
        runtime = os.path.join(self.workdir, "tarvo_binary_runtime.json")
        log = os.path.join(self.workdir, "hgn_debug_output.txt")
        runtime_before = (os.stat(runtime), read_finished(runtime))
        log_before = (os.stat(log).st_ino, read_text(log))
        commands_before = read_lines(self.sensor_record)
        started = time.monotonic_ns()

        second = self.start_second_service()
        self.assertEqual(second.wait(60), 1)
        lines = read_lines(second.err_path)
        self.assert_in_order(lines, [
            "Detecting Tarvo sensor serial port...",
            "No USB serial ports found!",
            HELD,
            "ERROR: Could not detect Tarvo sensor port. Please check USB connection.",
        ])
        self.assertNotIn("Updated com_port to: /dev/ttyACM0", lines)
        ended = time.monotonic_ns()
        wait_for(lambda: [p for p in self.packages() if p.arrival_ns > ended + 200_000_000], 20,
                 what="packages after the second copy ended")

        # The first streams on, its sensor got nothing from the second, and
        # its files are as it left them.
        self.assertIsNone(self.service.poll(), "the running copy ended: %s" % self.stderr())
        gap = longest_gap_ns([p.arrival_ns for p in self.packages() if p.arrival_ns >= started])
        self.assertLess(gap, GAP_BOUND_NS, "longest gap %.1f ms" % (gap / 1e6))
        self.assertEqual(read_lines(self.sensor_record), commands_before)
        stat_after = os.stat(runtime)
        self.assertEqual((stat_after.st_ino, stat_after.st_mtime_ns, read_finished(runtime)),
                         (runtime_before[0].st_ino, runtime_before[0].st_mtime_ns,
                          runtime_before[1]))
        self.assertEqual(os.stat(log).st_ino, log_before[0])
        self.assertTrue(read_text(log).startswith(log_before[1]), "the log was rewritten")
        self.assertEqual(self.interrupt(), 2)

    def test_descriptors_of_the_running_service_are_close_on_exec(self):
        """The port, the RTDE connection and the settings server's listening
        socket go into no child. Abyss opens each settings connection and its
        own pipes itself, without close-on-exec; those are left out."""
        self.start_all()
        self.wait_streaming()
        idle = socket.create_connection(("127.0.0.1", 20202), timeout=10)
        self.addCleanup(idle.close)
        pid = self.service.pid

        def accepted_descriptor():
            held = {target for target, _ in descriptor_flags(pid).values()}
            return any("socket:[%s]" % inode in held for inode in settings_sockets(pid)[1])
        wait_for(accepted_descriptor, 20, what="the settings connection accepted")
        # A connection can be accepted between the table's reading and the
        # descriptors' and would then pass for one of the service's own:
        # only descriptors that stand unchanged before and after the table
        # are judged (a transient one is the configuration files' test's).
        before = descriptor_flags(pid)
        listening, accepted = settings_sockets(pid)
        after = descriptor_flags(pid)
        descriptors = {number: entry for number, entry in before.items()
                       if after.get(number) == entry}
        self.assertEqual(len(listening), 1, listening)
        held = {target for target, _ in descriptors.values()}
        self.assertIn(os.path.realpath(PORT), held)
        self.assertIn("socket:[%s]" % listening[0], held)
        leaking = {number: target for number, (target, flags) in descriptors.items()
                   if number > 2 and not flags & os.O_CLOEXEC
                   and not target.startswith("pipe:")
                   and target not in {"socket:[%s]" % inode for inode in accepted}}
        self.assertEqual(leaking, {})
        self.assertEqual(self.interrupt(), 2)

    def test_configuration_files_are_close_on_exec_while_open(self):
        """At start-up and at a reconfiguration (while the settings threads
        run), the template's two reads, the runtime copy's write and its
        reads (at start-up the service's own, then the driver's; at a
        reconfiguration the driver's), each caught open: both
        files are named pipes that the test serves one open at a time, so
        the service waits on each with the file open."""
        document = template()
        # More than a pipe holds: the service's write of the copy waits for
        # the test to read, with the file open.
        document["padding"] = "x" * (1 << 20)
        text = json.dumps(document).encode()
        template_path = os.path.join(self.workdir, "tarvo_binary.json")
        runtime_path = os.path.join(self.workdir, RUNTIME)
        os.mkfifo(template_path)
        os.mkfifo(runtime_path)
        self.start_sensor()
        self.start_controller()
        self.start_service()
        pid = self.service.pid
        caught = []

        def service_descriptor(path, what):
            target = os.path.realpath(path)

            def held():
                if self.service.poll() is not None:
                    self.fail("ftbridge ended: %s" % self.stderr())
                return [flags for name, flags in descriptor_flags(pid).values()
                        if name == target]
            caught.append((what, wait_for(held, 30, what=what)))
            return held

        def served_read(path, content, what):
            # Opens once the service has opened its end for reading.
            def writer():
                try:
                    return os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
                except OSError:
                    return None
            fd = wait_for(writer, 30, what="the service opening " + what)
            try:
                held = service_descriptor(path, what)
                os.set_blocking(fd, True)
                os.write(fd, content)
            finally:
                os.close(fd)
            # Until the service has closed it, a writer's open would meet
            # this same open again.
            wait_for(lambda: not held(), 30, what="the service closing " + what)

        def served_write(path, what):
            reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            try:
                written = service_descriptor(path, what)
                os.set_blocking(reader, True)
                chunks = []
                while True:
                    chunk = os.read(reader, 65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
            finally:
                os.close(reader)
            wait_for(lambda: not written(), 30, what="the service closing " + what)
            return b"".join(chunks)

        def serve(when, runtime_readers):
            served_read(template_path, text, when + ": the template, to find its interface")
            served_read(template_path, text, when + ": the template, to copy it")
            runtime = served_write(runtime_path, when + ": the runtime copy, written")
            params = json.loads(runtime)["driver_config"]["communication_interface_params"]
            self.assertEqual(params["com_port"], PORT)
            for reader in runtime_readers:
                served_read(runtime_path, runtime, when + ": the runtime copy, " + reader)

        serve("start-up", ["for its interface", "in the driver"])
        self.wait_streaming()
        caller, outcome = configure_in_background(250.0, 120)
        serve("reconfiguration", ["in the driver"])
        caller.join(60)
        self.assertEqual(outcome, [0])
        self.assertEqual(self.interrupt(), 2)
        self.assertEqual([len(flags) for _, flags in caught], [1] * 9, caught)
        self.assertEqual({what: "%o" % flags[0] for what, flags in caught
                          if not flags[0] & os.O_CLOEXEC}, {})

def settings_sockets(pid):
    """The inodes of the process's sockets on port 20202: (listening,
    connected). A connection the kernel has completed but the server not yet
    accepted has no socket of the server's yet (inode 0) and is left out."""
    listening, connected = [], []
    with open("/proc/%d/net/tcp" % pid) as table:
        for row in table.read().splitlines()[1:]:
            fields = row.split()
            if fields[1].endswith(":4EEA") and fields[9] != "0":
                (listening if fields[3] == "0A" else connected).append(fields[9])
    return listening, connected


def descriptor_flags(pid):
    """The process's descriptors: number -> (target, open flags from fdinfo)."""
    descriptors = {}
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
            with open("/proc/%d/fdinfo/%s" % (pid, name)) as info:
                flags = next(int(line.split()[1], 8) for line in info
                             if line.startswith("flags:"))
        except (OSError, StopIteration):
            continue
        descriptors[int(name)] = (target, flags)
    return descriptors


README_CALLS_HEADING = "#### Calls and answers"
FAULT_ANSWER = re.compile(r"fault (-?\d+) `(.+)`")
CLIENT_REFUSAL = re.compile(r"the client refuses it: `(\w+)`")


def readme_calls():
    """The README's table of calls and answers, in its order: (call text,
    answer text)."""
    with open(os.environ["FTBRIDGE_README"], encoding="utf-8") as stream:
        lines = stream.read().splitlines()
    start = lines.index(README_CALLS_HEADING)
    rows = []
    for line in lines[start + 1:]:
        if rows and not line.startswith("|"):
            break
        if line.startswith("| `"):
            call, answer = (cell.strip() for cell in line.strip("|").split(" | "))
            rows.append((call.strip("`"), answer))
    return rows


def argument(node):
    """A literal, or float("...") for the values Python has no literal for."""
    if (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == "float"
            and len(node.args) == 1 and isinstance(node.args[0], ast.Constant)):
        return float(node.args[0].value)
    return ast.literal_eval(node)


def make_call(proxy, text):
    """Calls `p.method(arguments)` as written, on proxy, without evaluating
    anything but literals."""
    call = ast.parse(text, mode="eval").body
    names = []
    target = call.func
    while isinstance(target, ast.Attribute):
        names.insert(0, target.attr)
        target = target.value
    if not (isinstance(target, ast.Name) and target.id == "p"):
        raise ValueError("not a call on p: " + text)
    method = proxy
    for name in names:
        method = getattr(method, name)
    return method(*[argument(node) for node in call.args])


@skip_under_emulator(SIGNAL_JOIN)
class ReadmeExamplesTest(ServiceTest):
    """Every call of the README's table, answered as the table says."""

    def test_readme_calls_are_answered_as_documented(self):
        rows = readme_calls()
        self.assertGreater(len(rows), 20, "the README's table was not found")
        self.start_all()
        self.wait_streaming()
        proxy = xmlrpc_proxy()
        for call, answer in rows:
            with self.subTest(call=call):
                fault = FAULT_ANSWER.fullmatch(answer)
                refusal = CLIENT_REFUSAL.fullmatch(answer)
                if fault:
                    with self.assertRaises(xmlrpc.client.Fault) as caught:
                        make_call(proxy, call)
                    self.assertEqual(caught.exception.faultCode, int(fault.group(1)))
                    self.assertIn(fault.group(2), caught.exception.faultString)
                elif refusal:
                    with self.assertRaises(Exception) as caught:
                        make_call(proxy, call)
                    self.assertEqual(type(caught.exception).__name__, refusal.group(1))
                else:
                    self.assertTrue(answer.startswith("`") and answer.endswith("`"), answer)
                    self.assertEqual(make_call(proxy, call), ast.literal_eval(answer.strip("`")))
        self.assertEqual(self.interrupt(), 2)


class OverlappingConfigureTest(ServiceTest):
    """Two configure_sensor calls, the second made while the first's rebuild
    builds its driver: each gets a rebuild of its own, in the order made, and
    the sensor's sub-mode, the runtime copy, get_sample_freq and the loop's
    rate are left with the later call's setting. Both orders of rate."""

    # (first request, its sub-mode, second request, its sub-mode)
    CASES = ((200.0, 5, 400.0, 8), (400.0, 8, 200.0, 5))
    SUBMODE_WRITE = "wh,4,1,"

    def submodes_written(self, after_line):
        """The sub-modes the sensor was given, from record line after_line on."""
        return [int(line.strip()[len(self.SUBMODE_WRITE):], 16)
                for line in read_lines(self.sensor_record)[after_line:]
                if line.strip().startswith(self.SUBMODE_WRITE)]

    @skip_under_emulator(SIGNAL_JOIN)
    def test_the_later_call_wins_in_both_orders(self):
        self.start_all()
        self.wait_streaming()
        runtime_path = os.path.join(self.workdir, RUNTIME)
        for first, first_submode, second, second_submode in self.CASES:
            with self.subTest(first=first, second=second):
                commands_before = len(read_lines(self.sensor_record))
                rebuilds_before = self.stderr().count("Reconfiguring sensor...")

                def first_copy_written():
                    lines = self.stderr()
                    starts = [i for i, line in enumerate(lines)
                              if line == "Reconfiguring sensor..."]
                    return (len(starts) > rebuilds_before and "Runtime configuration created: "
                            + RUNTIME in lines[starts[rebuilds_before]:])

                first_caller, first_outcome = configure_in_background(first, 120)
                # Two calls used to mix here: the copy has the first sub-mode,
                # the driver is being built, the loop's rate not yet taken.
                wait_for(first_copy_written, 60, what="the first rebuild's runtime copy")
                second_caller, second_outcome = configure_in_background(second, 120)
                first_caller.join(120)
                second_caller.join(120)
                self.assertEqual((first_outcome, second_outcome), ([0], [0]))

                lines = self.stderr()
                rebuilt = lines[[i for i, line in enumerate(lines)
                                 if line == "Reconfiguring sensor..."][rebuilds_before]:]
                self.assertEqual(rebuilt.count("Reconfiguring sensor..."), 2, rebuilt)
                self.assertEqual([line for line in rebuilt if line.startswith("Updated app_")],
                                 ["Updated app_submode to: %d" % first_submode,
                                  "Updated app_submode to: %d" % second_submode])
                self.assertEqual(self.submodes_written(commands_before),
                                 [first_submode, second_submode])
                runtime = json.loads(read_finished(runtime_path))
                self.assertEqual(runtime["driver_config"]["sensor_operation_params"]
                                 ["app_submode"], second_submode)
                self.assertEqual(xmlrpc_proxy().get_sample_freq(), second)
                # The loop's own count since the last rebuild: at most the
                # later rate's ticks, never far below them.
                StreamingTest.check_rate_report(
                    self, second, after="[tarvo_DRIVER] TarvoDriver in ACTIVE state")
        self.assertEqual(self.interrupt(), 2)
        self.assert_messages_in_readme()


class SettingsBeforeStreamingTest(ServiceTest):
    @skip_under_emulator(SIGNAL_JOIN)
    def test_configure_during_startup_is_served_at_the_first_iteration(self):
        self.install_template()
        self.start_sensor()
        self.start_controller("--refuse-seconds", "2.5")
        self.start_service()
        wait_for(server_answers, 20, what="the settings server")
        self.assertIs(xmlrpc_proxy().is_running(), False)
        self.assertEqual(xmlrpc_proxy().configure_sensor(400.0), 0)
        self.assertEqual(xmlrpc_proxy().get_sample_freq(), 400.0)
        lines = self.stderr()
        self.assertIn("Reconfiguring sensor...", lines)
        self.assertIn("Updated app_submode to: 8", lines)
        self.wait_streaming()
        self.assertEqual(self.interrupt(), 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
