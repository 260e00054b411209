#!/usr/bin/env python3
"""Development mode of ftbridge for a machine with no sensor and no robot
controller: in a private network and mount namespace it starts the
simulated newer-protocol sensor on /dev/ttyACM0 and the RTDE controller
double on 127.0.0.1:30004, then runs ftbridge and shows its standard error
and its log in the order they are written. The settings server is reachable
from the host at http://127.0.0.1:20202/RPC2 while it runs.

RUN_DIR holds the template tarvo_binary.json (made from the shipped one when
missing, kept afterwards) and a folder for each run, RUN_DIR/<date>-<time>-<pid>
with RUN_DIR/latest naming the newest: the service's working directory, with
the console (dev_console.txt: this program's own lines and everything the
service wrote, as the terminal showed them), the controller double's record
and the doubles' output. The service's log file hgn_debug_output.txt is the
console's pipe while it runs and a link to dev_console.txt afterwards. The
five newest runs are kept.

SIGINT (Ctrl-C), SIGTERM and SIGHUP, from a terminal or from anyone else,
give the service its orderly stop (SIGINT), then the doubles are ended; the
exit status is the service's. Only one development mode runs per RUN_DIR at a
time; another one says so and stops without touching anything.

usage: ftbridge_dev_mode.py BUILD_DIR RUN_DIR
"""
import fcntl
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "namespace"))
import private_namespace  # noqa: E402

SETTINGS_PORT = 20202
# What crosses into the namespace when the program re-executes itself there:
# the run lock (run.sh may have taken it already) and the host's listening
# socket.
LOCK_FD = "FTBRIDGE_DEV_LOCK_FD"
FORWARD_FD = "FTBRIDGE_DEV_FORWARD_FD"
FORWARD_ERROR = "FTBRIDGE_DEV_FORWARD_ERROR"
LOCK_FILE = "dev_mode.lock"
CONSOLE_FILE = "dev_console.txt"
RUNS_KEPT = 5
MAX_FORWARDED_CONNECTIONS = 32
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# The service's orderly stop; after this long without an exit it is killed.
SERVICE_STOP_SECONDS = 10
TRY_LINE = ("python3 -c 'import xmlrpc.client; print(xmlrpc.client.ServerProxy("
            "\"http://127.0.0.1:%d/RPC2\").get_title())'" % SETTINGS_PORT)


class Console:
    """The terminal, and from the moment the run has a folder its copy
    dev_console.txt. The service's output and this program's lines (from the
    main thread and the stop timer) reach both whole and in the same order."""

    def __init__(self):
        self.lock = threading.Lock()
        self.copy = None
        self.terminal = True

    def keep_in(self, path):
        self.copy = open(path, "wb")

    def write(self, data):
        with self.lock:
            if self.copy is not None:
                self.copy.write(data)
                self.copy.flush()
            if self.terminal:
                # The terminal may be gone (closed): the run goes on without it.
                try:
                    sys.stdout.buffer.write(data)
                    sys.stdout.flush()
                except OSError:
                    self.terminal = False

    def close(self):
        with self.lock:
            if self.copy is not None:
                self.copy.close()
                self.copy = None


CONSOLE = Console()


def show(text):
    CONSOLE.write((text + "\n").encode())


def say(text):
    show("dev mode: " + text)


def hold_run_lock(rundir):
    """One development mode per run folder: a second one would share the
    host's port and the doubles' device and port names."""
    if LOCK_FD in os.environ:
        return
    os.makedirs(rundir, exist_ok=True)
    path = os.path.join(rundir, LOCK_FILE)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        say("development mode is already running with %s (%s is held); this run stops and "
            "leaves it alone" % (rundir, path))
        sys.exit(1)
    os.set_inheritable(fd, True)
    os.environ[LOCK_FD] = str(fd)


def listen_on_host():
    """Binds the host's 127.0.0.1:20202 before the namespace is entered; a
    socket keeps the namespace it was made in, so the service's side can
    accept host connections on it."""
    if FORWARD_FD in os.environ:
        return
    try:
        listener = socket.create_server(("127.0.0.1", SETTINGS_PORT), backlog=16)
    except OSError as error:
        os.environ[FORWARD_FD] = "-1"
        os.environ[FORWARD_ERROR] = str(error)
        return
    listener.set_inheritable(True)
    os.environ[FORWARD_FD] = str(listener.detach())


def no_delay(conn):
    # Calls are small writes answered at once: without it each waits for the
    # peer's delayed acknowledgement, some 40 ms.
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    try:
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def forward(client, slots):
    """One host connection, relayed to the service's port in the namespace."""
    try:
        try:
            upstream = socket.create_connection(("127.0.0.1", SETTINGS_PORT), timeout=5)
        except OSError:
            return
        upstream.settimeout(None)
        no_delay(client)
        no_delay(upstream)
        back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        back.start()
        pump(client, upstream)
        back.join()
        upstream.close()
    finally:
        client.close()
        slots.release()


def serve_forwarding(listener):
    slots = threading.BoundedSemaphore(MAX_FORWARDED_CONNECTIONS)
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        if not slots.acquire(blocking=False):
            client.close()
            continue
        threading.Thread(target=forward, args=(client, slots), daemon=True).start()


def follow(stream):
    """Copies what the service writes to the console, until the service and
    everything it started have closed the stream."""
    while True:
        data = os.read(stream, 65536)
        if not data:
            return
        CONSOLE.write(data)


def new_run_folder(rundir):
    """This run's own folder, with a copy of the template; older runs beyond
    the newest few are removed."""
    template = os.path.join(rundir, "tarvo_binary.json")
    if not os.path.exists(template):
        shutil.copy(os.path.join(ROOT, "bridge", "tarvo_binary.json"), template)
    name = time.strftime("%Y%m%d-%H%M%S") + "-%d" % os.getpid()
    folder = os.path.join(rundir, name)
    os.mkdir(folder)
    shutil.copy(template, os.path.join(folder, "tarvo_binary.json"))
    latest = os.path.join(rundir, "latest")
    if os.path.lexists(latest):
        os.unlink(latest)
    os.symlink(name, latest)
    runs = sorted(entry for entry in os.listdir(rundir)
                  if entry[:1].isdigit() and os.path.isdir(os.path.join(rundir, entry)))
    for old in runs[:-RUNS_KEPT]:
        shutil.rmtree(os.path.join(rundir, old), ignore_errors=True)
    return folder


class Stop(Exception):
    """A stop signal came before the service was started."""


class ServiceStopper:
    """Turns every stop signal into the service's orderly stop. The handler
    only records a signal until the service runs, so that no start of a
    child is cut short with the child left running."""

    def __init__(self):
        self.service = None
        self.requested = None
        self.killer = None

    def install(self):
        for signum in STOP_SIGNALS:
            signal.signal(signum, self.on_signal)

    def on_signal(self, signum, _frame):
        if self.requested is None:
            self.requested = signum
        if self.service is not None:
            self.forward()

    def check(self):
        """Between the starts of the doubles: a stop asked for ends the run."""
        if self.requested is not None:
            raise Stop()

    def started(self, service):
        """The service is running: a signal that came while it was being
        started is served now."""
        self.service = service
        if self.requested is not None:
            self.forward()

    def forward(self):
        if self.service.poll() is None:
            self.service.send_signal(signal.SIGINT)
        if self.killer is None:
            self.killer = threading.Timer(SERVICE_STOP_SECONDS, self.kill)
            self.killer.daemon = True
            self.killer.start()

    def kill(self):
        if self.service.poll() is None:
            say("ftbridge did not stop within %d s; killed" % SERVICE_STOP_SECONDS)
            self.service.kill()

    def finish(self):
        """Stops a service that still runs (the program itself failed)."""
        for signum in STOP_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
        if self.service is not None and self.service.poll() is None:
            self.forward()
            self.service.wait()
        if self.killer is not None:
            self.killer.cancel()


def run_service(build, folder, stopper):
    # The log file is a pipe here, and standard output and standard error
    # go into the same pipe: the console shows them in the order the
    # service wrote them. The console is kept in dev_console.txt, which the
    # log's name leads to once the pipe is gone (the service's "Log
    # continues in" line names it).
    log = os.path.join(folder, "hgn_debug_output.txt")
    os.mkfifo(log)
    try:
        read_end = os.open(log, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(read_end, True)
        write_end = os.open(log, os.O_WRONLY)
        try:
            # A session of its own: a terminal's signals reach it only as
            # the orderly stop sent from here, never as a hang-up that ends
            # it on the spot.
            stopper.started(subprocess.Popen([os.path.join(build, "bridge", "ftbridge")],
                                             cwd=folder, stdin=subprocess.DEVNULL,
                                             stdout=write_end, stderr=write_end,
                                             start_new_session=True))
        finally:
            os.close(write_end)
        try:
            follow(read_end)
        finally:
            os.close(read_end)
    finally:
        os.unlink(log)
        os.symlink(CONSOLE_FILE, log)
    return stopper.service.wait()


def main():
    build, rundir = (os.path.abspath(arg) for arg in sys.argv[1:3])
    hold_run_lock(rundir)
    listen_on_host()
    private_namespace.enter()

    from e2e_support import Processes, start_controller  # noqa: E402

    stopper = ServiceStopper()
    stopper.install()
    os.environ["FTBRIDGE_RTDE_CONTROLLER"] = os.path.join(
        build, "tests", "support", "rtde_controller", "rtde_controller")
    folder = new_run_folder(rundir)
    CONSOLE.keep_in(os.path.join(folder, CONSOLE_FILE))
    processes = Processes(folder)
    try:
        processes.start("sim_newer_sensor",
                        [os.path.join(build, "tests", "support", "newer_sensor",
                                      "sim_newer_sensor"),
                         "--link", "/dev/ttyACM0", "--wrench", "1,2,3,0.5,0.25,0.125"],
                        ready_line=True, own_session=True)
        stopper.check()
        _, record = start_controller(processes, record="rtde_controller_record.txt",
                                     own_session=True)
        stopper.check()
        say("simulated sensor on /dev/ttyACM0 and RTDE controller double on 127.0.0.1:30004, "
            "in a private namespace; packages recorded in " + record)
        say("template " + os.path.join(rundir, "tarvo_binary.json") +
            " (this mode's own copy; delete it to start again from bridge/tarvo_binary.json)")
        listener_fd = int(os.environ.get(FORWARD_FD, "-1"))
        if listener_fd >= 0:
            listener = socket.socket(fileno=listener_fd)
            threading.Thread(target=serve_forwarding, args=(listener,), daemon=True).start()
            say("settings server on this host at http://127.0.0.1:%d/RPC2; try:" % SETTINGS_PORT)
            show("    " + TRY_LINE)
        else:
            say("port %d on this host is taken (%s): the settings server is only reachable "
                "inside the namespace" % (SETTINGS_PORT, os.environ.get(FORWARD_ERROR, "")))
        say("ftbridge's standard error and its log come to this console, kept in %s "
            "(hgn_debug_output.txt there leads to it once the run has ended)"
            % os.path.join(folder, CONSOLE_FILE))
        say("Ctrl-C stops; this run's files are in " + folder)
        stopper.check()
        status = run_service(build, folder, stopper)
        say("ftbridge exited with status %d" % status)
        return status
    except Stop:
        say("stopped before ftbridge was started")
        return 128 + stopper.requested
    finally:
        stopper.finish()
        processes.stop_all()
        CONSOLE.close()


if __name__ == "__main__":
    sys.exit(main())
