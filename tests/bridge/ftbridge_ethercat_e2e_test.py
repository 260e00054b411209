#!/usr/bin/env python3
"""End-to-end tests of ftbridge on the two EtherCAT interfaces: the test build
of the program (ftbridge_standin: the shipped sources on the stand-in master)
in a private network and mount namespace, the EtherCAT slave double
(ethercat_slave_sim) on the far end of a veth pair there, the RTDE controller
double, and no /dev/ttyACM device at all: off serial the service searches
and opens no serial port.

Run one class per process: ftbridge_ethercat_e2e_test.py ClassName
"""
import json
import os
import signal
import subprocess
import time
import unittest

# The serial end-to-end tests' fixture, with this program as the one it runs
# (importing it enters the namespace).
from ftbridge_e2e_test import FTBRIDGE, OffSerialCase, ServiceTest, plain  # noqa: E402
from emulation import SIGNAL_JOIN, command, skip_under_emulator  # noqa: E402
from e2e_support import (AS_NOBODY, NOBODY, configure_in_background,  # noqa: E402
                         process_identity, read_lines, wait_for)

SLAVE = os.environ["FTBRIDGE_ETHERCAT_SLAVE"]
MASTER_END = "ecat0"
SLAVE_END = "ecat1"
CAP_NET_RAW = 13

BASE = (1.0, 2.0, 3.0, 0.5, 0.25, 0.125)
STEP = (3.0, 6.0, 2.0, 1.5, -0.75, 0.625)
DELTA = tuple(s - b for s, b in zip(STEP, BASE))
REMAPPED_DELTA = (DELTA[1], -DELTA[0], DELTA[2], DELTA[4], -DELTA[3], DELTA[5])

ZERO_WRENCH = {key: 0.0 for key in ("fx", "fy", "fz", "tx", "ty", "tz")}
GENERATIONS = {
    "gen0": ("CANopen_over_EtherCAT_gen0",
             {"sinc_length": 64, "wrench_offset": ZERO_WRENCH}),
    "genA": ("CANopen_over_EtherCAT",
             {"app_mode": 1, "app_submode": 9, "wrench_offset": ZERO_WRENCH,
              "temperature_coefficients": ZERO_WRENCH}),
}
# The first generation's rate object; the newer one's rate follows from the
# sub-mode the service writes (9: 505.3 Hz).
GEN0_RATE_HZ = "500"

WARN_SHORT = {
    "gen0": "[tarvo_WARN] Slave timed out, buffer not updated",
    "genA": "[tarvo_WARN] Slave timed out, buffer not updated (wkc: -1, expectedWKC: 3)",
}
REFUSED_ATTEMPT = "[tarvo_INFO] Attempt 1/5: target = SAFE_OP (0x0004), current = PRE_OP (0x0002)"
REFUSED_SWITCH = [
    "[tarvo_ERROR] Failed to reach SAFE_OP (0x0004) on slave 1 after 5 retries "
    "(final state = PRE_OP (0x0002))",
    "[tarvo_ERROR] Failed to switch to SAFE_OP state.",
    "[tarvo_ERROR] Although the communication channel was opened, the communication cannot be "
    "established",
]
LEAVING_OPERATIONAL = ["state OPERATIONAL (0x0008)", "state SAFE_OP (0x0004)",
                       "state PRE_OP (0x0002)"]
FATAL = "Driver experienced a fatal error that could not be resolved"
# The exit path's end: the driver shut down and destroyed; the handler, gone
# with it, closes its master once more.
DRIVER_DESTROYED = [
    "[tarvo_DRIVER] TarvoDriver in FINALIZED state",
    "[tarvo_INFO] Driver class destroyed",
    "[tarvo_INFO] [EtherCAT Master] EtherCAT interface has been closed successfully ",
]


def ip(*arguments):
    subprocess.run(("ip",) + arguments, check=True, capture_output=True)


class EtherCatServiceTest(ServiceTest):
    """A veth pair in the test's namespace, the slave double on one end, the
    service's template naming the other."""

    GENERATION = "genA"

    def setUp(self):
        # Made first, so that it goes last, once the programs on it have ended.
        ip("link", "add", MASTER_END, "type", "veth", "peer", "name", SLAVE_END)
        self.addCleanup(ip, "link", "del", MASTER_END)
        ip("link", "set", MASTER_END, "up")
        ip("link", "set", SLAVE_END, "up")
        super().setUp()
        self.slave = None

    def ethercat_template(self):
        name, params = GENERATIONS[self.GENERATION]
        return {"driver_config": {
            "communication_interface_name": name,
            "communication_interface_params": {"network_interface": MASTER_END},
            "product_name": "", "serial_number": "",
            "sensor_operation_params": params}}

    def install_ethercat_template(self):
        self.install_template(json.dumps(self.ethercat_template(), indent=4))

    def start_slave(self, *options):
        self.slave = self.processes.start(
            "slave", command(SLAVE, "--interface", SLAVE_END, "--generation", self.GENERATION,
                             "--wrench", ",".join(map(str, BASE)), "--rate", GEN0_RATE_HZ,
                             *options),
            ready_line=True, stdin=subprocess.PIPE)
        self.addCleanup(self.slave.stdin.close)
        return self.slave

    def tell_slave(self, line):
        self.slave.stdin.write((line + "\n").encode())
        self.slave.stdin.flush()
        wait_for(lambda: "ok " + line in read_lines(self.slave.out_path), 20,
                 what="the slave to take " + line)

    def slave_states(self):
        return [line for line in read_lines(self.slave.out_path) if line.startswith("state ")]

    def start_all(self, *slave_options):
        self.install_ethercat_template()
        self.start_slave(*slave_options)
        self.start_controller()
        return self.start_service()

    def wait_streaming(self, count=50, timeout=60):
        super().wait_streaming(count, timeout)

    def wait_line(self, lines, line, timeout=60):
        wait_for(lambda: self.service.poll() is not None or line in lines(), timeout,
                 what=repr(line))
        self.assertIsNone(self.service.poll(), "ftbridge ended: %s" % self.stderr())


class StreamingCase:
    """Streams the slave's images, remapped and tared, and stops on SIGINT
    with the slave taken out of OPERATIONAL."""

    SLAVE_OPTIONS = ()

    @skip_under_emulator(SIGNAL_JOIN)
    def test_streams_the_tared_images_and_stops_on_sigint(self):
        self.start_all(*self.SLAVE_OPTIONS)
        self.wait_streaming()
        for value in self.packages()[-1].values:
            self.assertAlmostEqual(value, 0.0, places=5, msg="tared output")

        before = time.monotonic_ns()
        self.tell_slave("wrench " + ",".join(map(str, STEP)))

        def settled():
            later = self.packages_after(before)
            return len(later) >= 200 and all(
                abs(got - want) < 1e-5 for got, want in zip(later[-1].values, REMAPPED_DELTA))
        wait_for(settled, 30, what="the new wrench, remapped, in the packages")
        self.assertTrue(all(p.size == 52 and p.type == "U" for p in self.packages()))

        self.assertEqual(self.interrupt(), 2)
        self.assertIn("Close ports!", self.stderr())
        self.assertNotIn(FATAL, self.stderr())
        # The first read, before the log file: no refused blocking read.
        self.assertFalse([line for line in self.stdout() if "(blocking)" in line])
        log = plain(self.log())
        self.assert_in_order(log, ["Interrupt signal (2) received."] + DRIVER_DESTROYED)
        self.assertEqual(self.slave_states()[-3:], LEAVING_OPERATIONAL)


class SlaveLostCase:
    """A slave lost mid-stream (lose_slave): the short working counters, then
    the data declared stopped and the driver's fatal error; exit status 1."""

    def test_slave_lost_mid_stream_ends_with_the_interruption_lines(self):
        self.start_all()
        self.wait_streaming()
        lost = time.monotonic()
        self.lose_slave()
        self.assertEqual(self.wait_exit(60), 1)
        # A figure, not a bound: the watchdog's window plus its check interval.
        print("stream lost to exit: %.2f s" % (time.monotonic() - lost))
        self.assertEqual(self.stderr()[-1], FATAL)
        self.assertNotIn("Close ports!", self.stderr())
        log = plain(self.log())
        self.assertTrue(any(line.startswith(WARN_SHORT[self.GENERATION]) for line in log), log)
        self.assert_in_order(log, [
            "[tarvo_ERROR] Data refresh rate: 0.000000 Hz",
            "[tarvo_ERROR] Communication interrupted",
            "[tarvo_DRIVER] TarvoDriver in ERROR_PROCESSING state",
            "[tarvo_ERROR] TarvoDriver experienced a fatal error that could not be resolved",
        ] + DRIVER_DESTROYED)


class Gen0StreamingTest(StreamingCase, EtherCatServiceTest):
    GENERATION = "gen0"


class GenAStreamingTest(StreamingCase, EtherCatServiceTest):
    GENERATION = "genA"


class GenALossyLinkTest(StreamingCase, EtherCatServiceTest):
    """One frame in twenty lost, from the bus scan on: the service starts,
    streams and stops all the same."""
    GENERATION = "genA"
    SLAVE_OPTIONS = ("--loss", "0.05")


class Gen0LinkDownTest(SlaveLostCase, EtherCatServiceTest):
    GENERATION = "gen0"

    def lose_slave(self):
        ip("link", "set", SLAVE_END, "down")


class GenASlaveKilledTest(SlaveLostCase, EtherCatServiceTest):
    GENERATION = "genA"

    def lose_slave(self):
        self.slave.kill()
        self.slave.wait()


class RefusedSwitchCase:
    """SIGINT while a driver call waits out a slave that stays in PRE_OP: the
    call ends (its five attempts of about 2 s each), then the signal is
    served, also though the call failed."""

    def interrupt_refused_call(self):
        self.service.send_signal(signal.SIGINT)
        # The call in progress runs to its end first.
        return self.wait_exit(90)

    def assert_signal_won(self, lines):
        self.assert_in_order(lines, REFUSED_SWITCH + ["Interrupt signal (2) received."])
        self.assertIn("Close ports!", self.stderr())
        self.assertNotIn("Failed to establish communication with the sensor", self.stderr())


@skip_under_emulator(SIGNAL_JOIN)
class RefusedConstructionSignalTest(RefusedSwitchCase, EtherCatServiceTest):
    def test_sigint_during_construction(self):
        self.start_all("--stay", "PRE_OP")
        self.wait_line(lambda: plain(self.stdout()), REFUSED_ATTEMPT)
        self.assertEqual(self.interrupt_refused_call(), 2)
        out = plain(self.stdout())
        self.assert_signal_won(out)
        self.assertEqual(len([line for line in out if "] Attempt " in line]), 5)
        self.assertEqual(self.slave_states()[-1], "state PRE_OP (0x0002)")


@skip_under_emulator(SIGNAL_JOIN)
class RefusedRebuildSignalTest(RefusedSwitchCase, EtherCatServiceTest):
    def test_sigint_during_reconfiguration(self):
        self.start_all()
        self.wait_streaming()
        self.tell_slave("stay PRE_OP")
        caller, answers = configure_in_background(250.0, 120)

        def rebuild_refused():
            log = plain(self.log())
            done = "[tarvo_DRIVER] TarvoDriver in FINALIZED state"
            return done in log and REFUSED_ATTEMPT in log[log.index(done):]
        wait_for(lambda: self.service.poll() is not None or rebuild_refused(), 60,
                 what="the rebuilt driver's refused switch")
        self.assertIn("Reconfiguring sensor...", self.stderr())
        self.assertEqual(self.interrupt_refused_call(), 2)
        self.assert_signal_won(plain(self.log()))
        caller.join(30)
        self.assertNotEqual(answers, [0], "the failed rebuild was answered")


class EtherCatOffSerialCase(OffSerialCase):
    """OffSerialCase on the slave double."""

    def interface_line(self):
        return "Using %s: network interface %s (no serial port)" % (
            GENERATIONS[self.GENERATION][0], MASTER_END)

    def start_off_serial(self):
        self.start_all()
        return self.ethercat_template()

    def set_wrench(self, values):
        self.tell_slave("wrench " + ",".join(map(str, values)))


class Gen0OffSerialTest(EtherCatOffSerialCase, EtherCatServiceTest):
    GENERATION = "gen0"


class GenAOffSerialTest(EtherCatOffSerialCase, EtherCatServiceTest):
    GENERATION = "genA"


class UnprivilegedTest(EtherCatServiceTest):
    """The service as its own user with only CAP_NET_RAW, as a hardened
    service manager runs it; without the capability its master cannot open
    the port."""

    def setUp(self):
        super().setUp()
        os.chown(self.workdir, NOBODY, NOBODY)

    def start_unprivileged(self, *capabilities):
        self.install_ethercat_template()
        self.start_slave()
        self.start_controller()
        self.service = self.processes.start(
            "ftbridge", list(AS_NOBODY + capabilities) + command(FTBRIDGE))
        return self.service

    @skip_under_emulator(SIGNAL_JOIN)
    def test_streams_and_stops_with_only_cap_net_raw(self):
        self.start_unprivileged("--inh-caps", "-all,+net_raw", "--ambient-caps", "+net_raw",
                                "--bounding-set", "-all,+net_raw")
        self.wait_streaming()
        uid, capabilities = process_identity(self.service.pid)
        self.assertEqual(uid, NOBODY)
        self.assertEqual(int(capabilities, 16), 1 << CAP_NET_RAW)
        for value in self.packages()[-1].values:
            self.assertAlmostEqual(value, 0.0, places=5)
        self.assertEqual(self.interrupt(), 2)
        self.assertIn("Interrupt signal (2) received.", self.log())
        self.assertEqual(self.slave_states()[-3:], LEAVING_OPERATIONAL)

    def test_without_cap_net_raw_the_master_cannot_open_its_port(self):
        self.start_unprivileged("--inh-caps", "-all", "--bounding-set", "-all")
        self.assertEqual(self.wait_exit(60), 1)
        out = plain(self.stdout())
        self.assert_in_order(out, [
            "[tarvo_ERROR] [EtherCAT_master] EtherCAT initialization failed on network "
            "interface " + MASTER_END,
            "[tarvo_ERROR] [EtherCAT_master] Check if " + MASTER_END +
            " is a valid network interface in your host machine",
        ])
        self.assertNotIn("[tarvo_INFO] [EtherCAT_master] EtherCAT master initialized on network "
                         "interface " + MASTER_END, out)
        self.assertEqual(self.stderr()[-1], "Failed to open communication with the sensor")
        # The runtime copy was written as that user, with no serial port.
        self.assertIn("Runtime configuration created: tarvo_binary_runtime.json", self.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
