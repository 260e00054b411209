#!/usr/bin/env python3
"""Development mode from outside: the process that ./scripts/run.sh or
scripts/ftbridge_dev_mode.py started gets SIGINT, SIGTERM or SIGHUP as a
background job meets them (SIGINT ignored, no terminal), and everything ends
in order; a second run is refused before it touches anything; run.sh and
setup.sh do only what development mode needs.

The test itself runs in a private network and mount namespace: its loopback
is the "host" that development mode forwards the settings server to, and its
/dev has no sensor port. The programs are the ones this build made; run.sh
runs from a scratch copy of the scripts with cmake and the package tools
stood in for, so nothing is rebuilt or installed.

Run one class per process: dev_mode_test.py ClassName
"""
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.environ["FTBRIDGE_TEST_NAMESPACE_DIR"])
import private_namespace  # noqa: E402

private_namespace.enter()

from emulation import SIGNAL_JOIN, skip_under_emulator  # noqa: E402
from e2e_support import NOBODY, parse_record, read_lines, read_text, wait_for  # noqa: E402
from readme_messages import library_warnings_and_errors, unexplained  # noqa: E402

SOURCE = os.environ["FTBRIDGE_SOURCE_DIR"]
BUILD = os.environ["FTBRIDGE_BUILD_DIR"]
PROGRAMS = ("bridge/ftbridge", "tests/support/rtde_controller/rtde_controller",
            "tests/support/newer_sensor/sim_newer_sensor")
# What a run must have done before it is stopped: the service streams and
# the host reaches its settings through the forwarder.
STREAMED = 50
# Generous: a loaded machine stretches the service's start and stop.
START_SECONDS = 60
STOP_SECONDS = 30


def net_namespace(pid):
    try:
        return os.readlink("/proc/%d/ns/net" % pid)
    except OSError:
        return None


def processes_in(namespace):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and net_namespace(int(entry)) == namespace:
            found.append(int(entry))
    return found


def packages(rundir):
    return parse_record(os.path.join(rundir, "latest", "rtde_controller_record.txt"))[1]


def settings_answer():
    try:
        with xmlrpc.client.ServerProxy("http://127.0.0.1:20202/RPC2") as proxy:
            return proxy.get_title()
    except (OSError, xmlrpc.client.Error):
        return None


class DevModeRun:
    """One development mode started as a background job: SIGINT ignored, in
    a session of its own, output to a file."""

    def __init__(self, command, cwd, workdir, env=None):
        self.out_path = os.path.join(workdir, "dev_mode_%d.out" % time.monotonic_ns())
        self.tmpdir = tempfile.mkdtemp(dir=workdir, prefix="tmp")
        environment = dict(os.environ if env is None else env, TMPDIR=self.tmpdir)
        environment.pop("FTBRIDGE_TEST_IN_PRIVATE_NAMESPACE", None)
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            with open(self.out_path, "w") as out:
                self.process = subprocess.Popen(command, cwd=cwd, env=environment,
                                                stdin=subprocess.DEVNULL, stdout=out,
                                                stderr=subprocess.STDOUT,
                                                start_new_session=True)
        finally:
            signal.signal(signal.SIGINT, previous)
        self.namespace = None

    def output(self):
        return read_text(self.out_path)

    def wait_streaming(self, rundir, forwarded=True):
        own = net_namespace(os.getpid())
        wait_for(lambda: self.process.poll() is not None or
                 net_namespace(self.process.pid) not in (None, own), START_SECONDS,
                 what="development mode's namespace")
        self.namespace = net_namespace(self.process.pid)
        wait_for(lambda: self.process.poll() is not None or len(packages(rundir)) >= STREAMED,
                 START_SECONDS, what="%d packages" % STREAMED)
        if self.process.poll() is not None:
            raise AssertionError("development mode ended: " + self.output())
        if forwarded:
            wait_for(settings_answer, START_SECONDS,
                     what="the settings server through the forwarder")

    def stop(self):
        """After a failed case: the run's own stop first, then whatever of it
        is left."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.namespace not in (None, net_namespace(os.getpid())):
            for pid in processes_in(self.namespace):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


class DevModeTestBase(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="ftbridge_dev_mode_")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.runs = []
        self.addCleanup(self.stop_runs)

    def stop_runs(self):
        for run in self.runs:
            run.stop()

    def start(self, command, cwd, env=None):
        run = DevModeRun(command, cwd, self.workdir, env)
        self.runs.append(run)
        return run

    def assert_everything_ends(self, run, signum, rundir):
        """The signal gives the service its orderly stop, then nothing of the
        run is left: no process in its namespace, nothing in its temporary
        directory, no pipe in its folder; the console is kept whole."""
        members = processes_in(run.namespace)
        self.assertGreaterEqual(len(members), 4, "dev mode, the service and both doubles")
        os.kill(run.process.pid, signum)
        try:
            status = run.process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("still running %d s after signal %d:\n%s" % (STOP_SECONDS, signum,
                                                                   run.output()))
        self.assertEqual(status, 2, run.output())
        folder = os.path.join(rundir, "latest")
        console = read_lines(os.path.join(folder, "dev_console.txt"))
        for line in ("Interrupt signal (2) received.", "Close ports!"):
            self.assertIn(line, console)
        # The kept console is what the terminal showed from the run's start
        # on: the banner, the service's lines and the final status.
        self.assertEqual(run.output().splitlines()[-len(console):], console)
        self.assertTrue(console[0].startswith("dev mode: simulated sensor on /dev/ttyACM0"),
                        console[:3])
        self.assertTrue(console[-2].endswith("Driver class destroyed"), console[-5:])
        self.assertEqual(console[-1], "dev mode: ftbridge exited with status 2")
        wait_for(lambda: not processes_in(run.namespace), 10, what="the namespace to empty")
        for pid in members:
            self.assertFalse(os.path.exists("/proc/%d" % pid) and
                             net_namespace(pid) == run.namespace, pid)
        self.assertEqual(os.listdir(run.tmpdir), [])
        # No pipe is left: the log's name, which the service's "Log continues
        # in" line gave, leads to the kept console.
        self.assertEqual(os.readlink(os.path.join(folder, "hgn_debug_output.txt")),
                         "dev_console.txt")


def run_dir_state(rundir):
    """What a second run must leave as it is: every file of the first, with
    its size and time."""
    state = {}
    for folder, _, files in os.walk(rundir):
        for name in files:
            path = os.path.join(folder, name)
            if not stat.S_ISFIFO(os.lstat(path).st_mode):
                info = os.lstat(path)
                state[os.path.relpath(path, rundir)] = (info.st_ino, info.st_mtime_ns)
    state["latest"] = os.readlink(os.path.join(rundir, "latest"))
    return state


@skip_under_emulator(SIGNAL_JOIN)
class DevModeTest(DevModeTestBase):
    """ftbridge_dev_mode.py itself, on this build's programs."""

    def dev_mode(self, rundir):
        return self.start([sys.executable, os.path.join(SOURCE, "scripts", "ftbridge_dev_mode.py"),
                           BUILD, rundir], cwd=SOURCE)

    def check_signal(self, signum, second_run=False):
        rundir = os.path.join(self.workdir, "run")
        run = self.dev_mode(rundir)
        run.wait_streaming(rundir)
        if second_run:
            self.check_second_run_is_refused(run, rundir)
        self.assert_everything_ends(run, signum, rundir)
        # A whole run, start to stop: each WARN and ERROR line it showed is
        # one the README explains.
        console = read_text(os.path.join(rundir, "latest", "dev_console.txt"))
        self.assertEqual(unexplained(os.path.join(SOURCE, "README.md"),
                                     library_warnings_and_errors(console)), [],
                         "not in the README's messages table")

    def check_second_run_is_refused(self, first, rundir):
        # The first's files stop changing only while it is stopped; compare
        # the ones that are written once.
        before = run_dir_state(rundir)
        second = self.dev_mode(rundir)
        self.assertEqual(second.process.wait(STOP_SECONDS), 1, second.output())
        self.assertIn("development mode is already running", second.output())
        after = run_dir_state(rundir)
        self.assertEqual(sorted(after), sorted(before), "files added or removed")
        run = before["latest"]
        for name in ("tarvo_binary.json", run + "/tarvo_binary.json",
                     run + "/tarvo_binary_runtime.json", "latest"):
            self.assertEqual(after[name], before[name], name)
        self.assertIsNone(first.process.poll(), "the first run ended")
        self.assertEqual(settings_answer(), "Morvandel (C++)")

    def test_sigint_stops_everything_and_a_second_run_is_refused(self):
        self.check_signal(signal.SIGINT, second_run=True)

    def test_sigterm_stops_everything(self):
        self.check_signal(signal.SIGTERM)

    def test_sighup_stops_everything(self):
        self.check_signal(signal.SIGHUP)

    def test_readme_line_reaches_the_settings_server_when_the_host_port_is_taken(self):
        taken = socket.create_server(("127.0.0.1", 20202))
        self.addCleanup(taken.close)
        # A clone of its own whose build-dev is this build: the README's
        # line, run there as it stands, finds this run's service by its path
        # and no other test's copy of the program.
        clone = os.path.join(self.workdir, "clone")
        os.makedirs(clone)
        os.symlink(BUILD, os.path.join(clone, "build-dev"))
        rundir = os.path.join(self.workdir, "run")
        run = self.start([sys.executable, os.path.join(SOURCE, "scripts", "ftbridge_dev_mode.py"),
                          os.path.join(clone, "build-dev"), rundir], cwd=SOURCE)
        run.wait_streaming(rundir, forwarded=False)
        self.assertIn("dev mode: port 20202 on this host is taken", run.output())
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as stream:
            line = next(text.strip() for text in stream
                        if text.strip().startswith("nsenter --net --target "))
        result = subprocess.run(["bash", "-c", line], cwd=clone, capture_output=True, text=True,
                                timeout=START_SECONDS, env=dict(os.environ, PWD=clone))
        self.assertEqual((result.returncode, result.stdout), (0, "Morvandel (C++)\n"),
                         result.stderr)
        self.assert_everything_ends(run, signal.SIGINT, rundir)

    def test_signal_before_the_service_starts_ends_the_doubles(self):
        rundir = os.path.join(self.workdir, "run")
        run = self.dev_mode(rundir)
        wait_for(lambda: os.path.exists(os.path.join(rundir, "latest", "sim_newer_sensor.out")),
                 START_SECONDS, what="the simulated sensor")
        namespace = run.namespace = net_namespace(run.process.pid)
        os.kill(run.process.pid, signal.SIGTERM)
        self.assertNotEqual(run.process.wait(STOP_SECONDS), 0)
        wait_for(lambda: not processes_in(namespace), 10, what="the namespace to empty")
        self.assertEqual(os.listdir(run.tmpdir), [])


# Stand-ins for the tools run.sh and setup.sh call: each notes its call in
# STUB_LOG; the package tools report every package installed unless
# STUB_NOTHING_INSTALLED is set.
STUBS = {
    "cmake": 'echo "cmake $*" >>"$STUB_LOG"\n',
    "dpkg-query": 'echo "dpkg-query $*" >>"$STUB_LOG"\n'
                  '[ -n "${STUB_NOTHING_INSTALLED:-}" ] && exit 1\n'
                  'echo "install ok installed"\n',
    "apt-get": 'echo "apt-get $*" >>"$STUB_LOG"\n',
    "dpkg": 'echo "dpkg $*" >>"$STUB_LOG"\n'
            'case "$1" in --print-architecture) echo amd64 ;; esac\n',
    "sudo": 'exec "$@"\n',
}


class RunScriptTest(DevModeTestBase):
    """./scripts/run.sh and scripts/setup.sh from a scratch copy."""

    def setUp(self):
        super().setUp()
        self.repo = os.path.join(self.workdir, "repo")
        for part in ("scripts", "tests/support/namespace"):
            shutil.copytree(os.path.join(SOURCE, part), os.path.join(self.repo, part),
                            ignore=shutil.ignore_patterns("__pycache__"))
        os.makedirs(os.path.join(self.repo, "bridge"))
        shutil.copy(os.path.join(SOURCE, "bridge", "tarvo_binary.json"),
                    os.path.join(self.repo, "bridge"))
        for program in PROGRAMS:
            link = os.path.join(self.repo, "build-dev", program)
            os.makedirs(os.path.dirname(link), exist_ok=True)
            os.symlink(os.path.join(BUILD, program), link)
        stubs = os.path.join(self.workdir, "stubs")
        os.mkdir(stubs)
        for name, body in STUBS.items():
            path = os.path.join(stubs, name)
            with open(path, "w") as script:
                script.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.workdir, "calls.txt")
        open(self.log, "w").close()
        os.chmod(self.workdir, 0o755)
        os.chmod(self.log, 0o666)
        self.env = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"],
                        STUB_LOG=self.log)
        self.rundir = os.path.join(self.repo, "build-dev", "run")

    def calls(self):
        return read_lines(self.log)

    def run_sh(self, *prefix):
        return self.start(list(prefix) + ["./scripts/run.sh"], cwd=self.repo, env=self.env)

    @skip_under_emulator(SIGNAL_JOIN)
    def test_sigterm_to_the_process_run_sh_started_stops_everything(self):
        run = self.run_sh()
        run.wait_streaming(self.rundir)
        self.assertTrue([line for line in self.calls() if line.startswith("cmake --build build-dev")
                         and line.endswith("--target ftbridge rtde_controller sim_newer_sensor")],
                        self.calls())

        # A second run says so before it installs or builds anything.
        calls = len(self.calls())
        second = self.run_sh()
        self.assertEqual(second.process.wait(STOP_SECONDS), 1, second.output())
        self.assertIn("development mode is already running", second.output())
        self.assertEqual(len(self.calls()), calls, self.calls()[calls:])

        self.assert_everything_ends(run, signal.SIGTERM, self.rundir)

    def test_without_root_it_says_why_before_building(self):
        run = self.run_sh("setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY),
                          "--clear-groups", "--")
        self.assertEqual(run.process.wait(STOP_SECONDS), 1)
        lines = run.output().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("needs root", lines[0])
        self.assertIn("namespace", lines[0])
        self.assertEqual(self.calls(), [])

    def write_template(self, text):
        with open(os.path.join(self.repo, "bridge", "tarvo_binary.json"), "w") as stream:
            stream.write(text)

    def shipped_with_interface(self, interface, next_line=False):
        with open(os.path.join(SOURCE, "bridge", "tarvo_binary.json")) as stream:
            shipped = stream.read()
        key = '"communication_interface_name": "Tarvo_Binary"'
        self.assertIn(key, shipped)
        # Valid JSON either way; the value may stand on the line after its key.
        value = '"communication_interface_name":%s"%s"' % (
            "\n            " if next_line else " ", interface)
        return shipped.replace(key, value)

    def test_a_network_or_ethercat_template_runs_the_service_for_real(self):
        # Such a sensor has no /dev/ttyACM device (this /dev has none), and
        # still is no development machine: the service is built alone and run.
        service = os.path.join(self.repo, "build-release", "bridge", "ftbridge")
        os.makedirs(os.path.dirname(service))
        with open(service, "w") as stub:
            stub.write('#!/bin/sh\necho "ftbridge in $(pwd)" >>"$STUB_LOG"\n')
        os.chmod(service, 0o755)
        for interface in ("Tarvo_Socket", "CANopen_over_EtherCAT", "CANopen_over_EtherCAT_gen0"):
            for next_line in (False, True):
                with self.subTest(interface=interface, value_on_the_next_line=next_line):
                    open(self.log, "w").close()
                    self.write_template(self.shipped_with_interface(interface, next_line))
                    result = subprocess.run(["./scripts/run.sh"], cwd=self.repo, env=self.env,
                                            capture_output=True, text=True,
                                            timeout=STOP_SECONDS)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("bridge/tarvo_binary.json names %s" % interface,
                                  result.stdout)
                    self.assertNotIn("tarvo_binary.json:", result.stderr)
                    calls = self.calls()
                    self.assertTrue([line for line in calls if line.startswith(
                        "cmake --build build-release") and line.endswith("--target ftbridge")],
                        calls)
                    self.assertEqual(calls[-1], "ftbridge in %s" % os.path.join(
                        self.repo, "build-release", "run"))
                    self.assertFalse([line for line in calls if "build-dev" in line], calls)
                    with open(os.path.join(self.repo, "build-release", "run",
                                           "tarvo_binary.json")) as copy:
                        self.assertIn('"%s"' % interface, copy.read())

    def test_a_serial_or_unreadable_template_leaves_the_route_to_the_devices(self):
        # Without a /dev/ttyACM device that route is development mode, which
        # a user without root is refused before anything is installed or built.
        cases = [
            # template text (None: no template), what the one line about it says
            (self.shipped_with_interface("Tarvo_Binary"), None),
            (self.shipped_with_interface("Tarvo_Binary_gen0", next_line=True), None),
            (None, "cannot open it: No such file or directory"),
            ('{"driver_config": {"communication_interface_name": "Tarvo_Socket",}}',
             "not valid JSON"),
            ('{"driver_config": {"communication_interface_name": "Tarvo_Socket"}', "not valid JSON"),
            ('{"driver_config": {"communication_interface": "Tarvo_Socket"}}',
             "no text driver_config.communication_interface_name"),
            ('{"communication_interface_name": "Tarvo_Socket"}',
             "no text driver_config.communication_interface_name"),
            ('{"driver_config": {"communication_interface_name": ["Tarvo_Socket"]}}',
             "no text driver_config.communication_interface_name"),
        ]
        template = os.path.join(self.repo, "bridge", "tarvo_binary.json")
        for text, problem in cases:
            with self.subTest(template=text):
                open(self.log, "w").close()
                if text is None:
                    os.remove(template)
                else:
                    self.write_template(text)
                result = subprocess.run(
                    ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY),
                     "--clear-groups", "--", "./scripts/run.sh"],
                    cwd=self.repo, env=self.env, capture_output=True, text=True,
                    timeout=STOP_SECONDS)
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = result.stderr.splitlines()
                self.assertIn("needs root", lines[-1])
                if problem is None:
                    self.assertEqual(len(lines), 1, lines)
                else:
                    self.assertEqual(len(lines), 2, lines)
                    self.assertTrue(lines[0].startswith("run: bridge/tarvo_binary.json: "),
                                    lines)
                    self.assertIn(problem, lines[0])
                    self.assertIn("/dev/ttyACM", lines[0])
                self.assertEqual(result.stdout, "")
                self.assertEqual(self.calls(), [])

    def installed_by_setup(self, option):
        """The packages one run of setup.sh OPTION installs on a machine that
        has none of them."""
        result = subprocess.run(["./scripts/setup.sh", option], cwd=self.repo,
                                env=dict(self.env, STUB_NOTHING_INSTALLED="1"),
                                capture_output=True, text=True, timeout=STOP_SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr)
        installs = [line.split() for line in self.calls() if line.startswith("apt-get install")]
        self.assertEqual(len(installs), 1, self.calls())
        return {word for word in installs[0][2:] if not word.startswith("-")}

    def test_setup_for_development_mode_installs_only_what_it_builds(self):
        self.assertEqual(self.installed_by_setup("--dev"), {
            "g++", "cmake", "make", "pkg-config", "nlohmann-json3-dev", "libxmlrpc-c++8-dev",
            "googletest", "libgtest-dev", "libgmock-dev", "python3", "iproute2", "util-linux"})
        self.assertFalse([line for line in self.calls()
                          if line.startswith(("dpkg --add-architecture", "apt-get download"))])

    def test_setup_for_the_template_reader_installs_only_python(self):
        self.assertEqual(self.installed_by_setup("--python"), {"python3"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
