"""Helpers for end-to-end tests of the services: start the test doubles and
the program under test as subprocesses, wait for what they write, and read
the RTDE controller double's record.

Paths of the programs come from the environment that ctest sets for the test
(FTBRIDGE_RTDE_CONTROLLER and the like); see the tests' CMakeLists.txt.
"""
import ctypes
import fcntl
import os
import signal
import socket
import struct
import subprocess
import threading
import time
import xmlrpc.client

import emulation

XMLRPC_URL = "http://127.0.0.1:20202/RPC2"
RTDE_PORT = 30004
# A user with no rights of its own but the serial ports' group; AS_NOBODY is
# followed by the capabilities it keeps. UNPRIVILEGED keeps none: what the
# services' units grant, less ftbridge's CAP_NET_RAW.
NOBODY = 65534
DIALOUT = 20
AS_NOBODY = ("setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--groups",
             str(DIALOUT))
UNPRIVILEGED = AS_NOBODY + ("--inh-caps", "-all", "--bounding-set", "-all", "--")
# Longest pause between two packages that still counts as streaming on, on a
# machine that may be loaded.
GAP_BOUND_NS = 500_000_000


# A step of the wall clock, as NTP makes one when it first syncs a controller.
HOUR = 3600
# Sanitizer runtimes that must be the first library of a process.
FIRST_LIBRARIES = ("libasan.so", "libtsan.so")


def sanitizer_runtimes(program):
    """The sanitizer runtimes `program` links that must come first."""
    if emulation.EMULATOR:
        return []  # there is no sanitizer build for another machine
    listing = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    runtimes = []
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[1] == "=>" and fields[0].startswith(FIRST_LIBRARIES):
            runtimes.append(fields[2])
    return runtimes


def clock_shifted(program, seconds, after):
    """A command prefix that runs `program` (as emulation.command starts it)
    with its wall clock stepped by `seconds` once `after` seconds have passed
    on the monotonic clock since it started (tests/support/clock_shift): its
    time(), gettimeofday() and CLOCK_REALTIME readings, system_clock's
    included. Its monotonic clocks stay as they are."""
    preload = ":".join(sanitizer_runtimes(program) + [os.environ["FTBRIDGE_CLOCK_SHIFT"]])
    variables = ["CLOCK_SHIFT_SECONDS=%d" % seconds, "CLOCK_SHIFT_AFTER_SECONDS=%.3f" % after]
    if emulation.EMULATOR:
        # For the emulated program only: the emulator itself is a program of
        # this machine, which cannot load the library.
        variables.append("QEMU_SET_ENV=LD_PRELOAD=" + preload)
    else:
        variables.append("LD_PRELOAD=" + preload)
    return ["env"] + variables


def hand_over_to_nobody(workdir, device):
    """The working directory and the sensor's port as a controller has them:
    the port in group dialout, the directory the service's own."""
    os.chown(workdir, NOBODY, NOBODY)
    slave = os.path.realpath(device)
    os.chown(slave, 0, DIALOUT)
    os.chmod(slave, 0o660)


def process_identity(pid):
    """(uid, effective capabilities as hex) of a running process."""
    with open("/proc/%d/status" % pid) as status:
        fields = dict(line.split(":", 1) for line in status.read().splitlines() if ":" in line)
    return int(fields["Uid"].split()[0]), fields["CapEff"].strip()


def longest_gap_ns(arrivals):
    return max(b - a for a, b in zip(arrivals, arrivals[1:]))


def held_port_line(device):
    return "Port %s exists but another program holds it" % device


def wait_for(predicate, timeout, interval=0.02, what="condition"):
    """Polls predicate until it returns something true; raises on time-out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def read_lines(path):
    """The newline-terminated lines of a file another process may still be
    writing (a record, a log, a console, a program's .out or .err), without
    their newlines. A last line its writer has not ended yet is left for the
    next read, so no caller ever sees half a line. A missing file has none.
    Every test reads such files through here."""
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except FileNotFoundError:
        return []
    # Cut at the last newline before decoding, so that a character still
    # being written is not mangled either.
    return data[:data.rfind(b"\n") + 1].decode("utf-8", errors="replace").split("\n")[:-1]


def read_text(path):
    """The complete lines of read_lines as one text, each with its newline."""
    return "".join(line + "\n" for line in read_lines(path))


def read_finished(path):
    """All of a file whose writer has finished with it (the runtime
    configuration once the service has reported it written): such a file may
    end without a newline. Anything still growing goes through read_lines."""
    with open(path, "r", encoding="utf-8", errors="replace") as stream:
        return stream.read()


class Package:
    """One data package as the controller double recorded it."""

    __slots__ = ("arrival_ns", "size", "recipe_id", "type", "values")

    def __init__(self, fields):
        self.arrival_ns = int(fields[1])
        self.size = int(fields[2])
        self.recipe_id = int(fields[3])
        self.type = fields[4]
        self.values = tuple(float(v) for v in fields[5:11])


def parse_record(path):
    """(setups, packages, events) of a controller double record file;
    setups are (arrival_ns, variables), events (kind, arrival_ns); a "reply"
    event is a part of a set-up reply going out."""
    setups, packages, events = [], [], []
    for line in read_lines(path):
        fields = line.split(" ")
        if fields[0] == "data":
            # A complete line of the double is never short: one that is
            # means the double wrote it wrong.
            if len(fields) != 11:
                raise AssertionError("malformed data line in %s: %r" % (path, line))
            packages.append(Package(fields))
        elif fields[0] == "setup":
            setups.append((int(fields[1]), " ".join(fields[2:])))
        elif fields[0] in ("connect", "closed", "message", "stall", "resume", "reply"):
            events.append((fields[0], int(fields[1])))
    return setups, packages, events


class Processes:
    """Owns the subprocesses of one test and ends every one of them."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.children = []

    def start(self, name, command, cwd=None, ready_line=False, own_session=False,
              stdin=subprocess.DEVNULL):
        """Starts command with its streams in NAME.out and NAME.err; with
        own_session it is out of reach of the terminal's Ctrl-C; with
        stdin=subprocess.PIPE the test writes to it (process.stdin)."""
        out_path = os.path.join(self.workdir, name + ".out")
        err_path = os.path.join(self.workdir, name + ".err")
        out = open(out_path, "w")
        err = open(err_path, "w")
        process = subprocess.Popen(command, cwd=cwd or self.workdir, stdout=out, stderr=err,
                                   stdin=stdin, start_new_session=own_session)
        out.close()
        err.close()
        process.out_path = out_path
        process.err_path = err_path
        self.children.append(process)
        if ready_line:
            wait_for(lambda: process.poll() is not None or read_lines(out_path), 10,
                     what=name + " to start")
            if process.poll() is not None:
                raise AssertionError("%s ended at start: %s" % (name, read_text(err_path)))
        return process

    def stop_all(self):
        for process in reversed(self.children):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def start_controller(processes, *options, record="rtde_record.txt", own_session=False):
    """The RTDE controller double on 127.0.0.1:30004; returns (process, record path)."""
    record_path = os.path.join(processes.workdir, record)
    command = emulation.command(os.environ["FTBRIDGE_RTDE_CONTROLLER"], "--port",
                                str(RTDE_PORT), "--record", record_path, *options)
    return (processes.start("rtde_controller", command, ready_line=True, own_session=own_session),
            record_path)


def rtde_connect_waits(seconds=1.0):
    """True when a connection to 127.0.0.1:30004 is neither made nor refused
    within `seconds`, as with a controller that listens, its accept queue
    full, and never accepts: the kernel drops the first packet and the
    connect waits for its retries."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.settimeout(seconds)
    try:
        probe.connect(("127.0.0.1", RTDE_PORT))
    except TimeoutError:
        return True
    except OSError:
        return False
    finally:
        probe.close()
    return False


def xmlrpc_proxy(timeout=60):
    """A real XML-RPC client over HTTP on the settings server's port."""
    import socket
    socket.setdefaulttimeout(timeout)
    return xmlrpc.client.ServerProxy(XMLRPC_URL)


def configure_in_background(frequency, timeout):
    """configure_sensor(frequency) on a thread of its own, which the service
    answers only once it has rebuilt its driver; returns the thread and a list
    that receives the answer or the client's error."""
    outcome = []

    def configure():
        try:
            outcome.append(xmlrpc_proxy(timeout).configure_sensor(frequency))
        except (OSError, xmlrpc.client.Error) as error:
            outcome.append(error)
    caller = threading.Thread(target=configure, daemon=True)
    caller.start()
    return caller, outcome


def server_answers():
    try:
        xmlrpc_proxy(2).system.listMethods()
        return True
    except (OSError, xmlrpc.client.Error):
        return False


def cpu_seconds(pid):
    """User plus system CPU time of a process, from /proc."""
    with open("/proc/%d/stat" % pid) as stream:
        fields = stream.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


SYS_PIDFD_GETFD = 438


def _with_rtde_socket(pid, use):
    """use(socket) on a duplicate of the process's socket connected to the
    RTDE port (pidfd_getfd; the test runs as root): the same open socket, its
    options and file status flags included."""
    wanted = ":%04X" % RTDE_PORT
    inodes = set()
    with open("/proc/%d/net/tcp" % pid) as table:
        for row in table.read().splitlines()[1:]:
            fields = row.split()
            if fields[2].endswith(wanted):
                inodes.add(fields[9])
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            libc = ctypes.CDLL(None, use_errno=True)
            pidfd = os.pidfd_open(pid)
            try:
                copy = libc.syscall(SYS_PIDFD_GETFD, pidfd, int(name), 0)
                if copy < 0:
                    raise OSError(ctypes.get_errno(), "pidfd_getfd")
            finally:
                os.close(pidfd)
            duplicate = socket.socket(fileno=copy)
            try:
                return use(duplicate)
            finally:
                duplicate.close()
    raise AssertionError("no socket of process %d is connected to port %d" % (pid, RTDE_PORT))


def rtde_socket_option(pid, level, option):
    """An option of the process's socket connected to the RTDE port."""
    return _with_rtde_socket(pid, lambda duplicate: duplicate.getsockopt(level, option))


def rtde_socket_blocks(pid):
    """Whether the process's socket connected to the RTDE port blocks."""
    return _with_rtde_socket(
        pid, lambda duplicate: not fcntl.fcntl(duplicate.fileno(), fcntl.F_GETFL) & os.O_NONBLOCK)


def post_raw(body, timeout=30.0):
    """One raw HTTP POST to the settings server; everything it answers."""
    conn = socket.create_connection(("127.0.0.1", 20202), timeout=timeout)
    answer = b""
    try:
        conn.sendall(b"POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body) + body)
        while True:
            data = conn.recv(65536)
            if not data:
                break
            answer += data
    except OSError:
        pass
    finally:
        conn.close()
    return answer


def nested_title_call(depth, closed=True):
    """A set_title call whose argument is `depth` nested arrays."""
    body = (b'<?xml version="1.0"?><methodCall><methodName>set_title</methodName>'
            b"<params><param><value>" + b"<array><data><value>" * depth + b"<string>x</string>")
    if closed:
        body += b"</value></data></array>" * depth + b"</value></param></params></methodCall>"
    return body


def open_idle_connections(count):
    """`count` connections to the settings server that never send anything."""
    return [socket.create_connection(("127.0.0.1", 20202), timeout=30) for _ in range(count)]


def still_open(conn):
    """True while the server has not closed the connection."""
    conn.setblocking(False)
    try:
        return conn.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def _ignores_sigpipe(prefix):
    """Whether a program started through `prefix` by a parent that ignores
    SIGPIPE (as Python does) finds it ignored."""
    status = subprocess.run(list(prefix) + ["grep", "^SigIgn:", "/proc/self/status"],
                            restore_signals=False, capture_output=True, text=True, check=True)
    return bool(int(status.stdout.split()[1], 16) & (1 << (signal.SIGPIPE - 1)))


def default_sigpipe():
    """A prefix that starts a program with the default action for SIGPIPE,
    as a terminal or a launcher that restores the default actions does,
    whatever this process and subprocess's own handling would leave it."""
    prefix = ("env", "--default-signal=PIPE")
    # Shown, not assumed: without the prefix the child would ignore it.
    if not _ignores_sigpipe(()) or _ignores_sigpipe(prefix):
        raise AssertionError("cannot start a program with the default SIGPIPE action")
    return prefix


GET_TITLE_CALL = (b'<?xml version="1.0"?><methodCall><methodName>get_title</methodName>'
                  b"</methodCall>")


def post_and_leave(reset, count=10):
    """`count` get_title requests, each on a connection that the client
    closes (or, with reset, resets) right after sending it, before the
    answer comes."""
    request = (b"POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\n"
               b"Content-Length: %d\r\n\r\n" % len(GET_TITLE_CALL) + GET_TITLE_CALL)
    for _ in range(count):
        conn = socket.create_connection(("127.0.0.1", 20202), timeout=10)
        conn.sendall(request)
        if reset:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()


class _GivingUpTransport(xmlrpc.client.Transport):
    """HTTP for one XML-RPC client that gives up waiting for the answer
    after a time-out of its own. The connection itself may take longer: on
    a busy machine the server's accept queue can be full of the connections
    made just before, and a client that gave up there would never have
    asked."""

    def __init__(self, timeout):
        super().__init__()
        self.timeout = timeout

    def make_connection(self, host):
        connection = super().make_connection(host)
        if connection.sock is None:
            connection.timeout = 10
            connection.connect()
        connection.sock.settimeout(self.timeout)
        return connection


def configure_and_give_up(frequency, timeout):
    """configure_sensor(frequency) from a client that stops waiting after
    `timeout` seconds and closes its connection; True when the time-out ran
    out before the answer."""
    proxy = xmlrpc.client.ServerProxy(XMLRPC_URL, transport=_GivingUpTransport(timeout))
    try:
        proxy.configure_sensor(frequency)
    except TimeoutError:
        return True
    finally:
        proxy("close")()
    return False
