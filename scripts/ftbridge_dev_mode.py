#!/usr/bin/env python3
"""Development mode of ftbridge for a machine with no sensor and no robot
controller: in a private network and mount namespace it starts the
simulated newer-protocol sensor on /dev/ttyACM0 and the RTDE controller
double on 127.0.0.1:30004, then runs ftbridge from RUN_DIR (which holds the
template tarvo_binary.json) and shows its standard error and its log in
the order they are written (kept in RUN_DIR/dev_console.txt). The settings server is reachable from the host at
http://127.0.0.1:20202/RPC2 while it runs. Ctrl-C stops the service (exit
status 2) and the doubles.

usage: ftbridge_dev_mode.py BUILD_DIR RUN_DIR
"""
import os
import signal
import socket
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "namespace"))
import private_namespace  # noqa: E402

SETTINGS_PORT = 20202
# The host's listening socket crosses into the namespace as this descriptor.
FORWARD_FD = "FTBRIDGE_DEV_FORWARD_FD"
FORWARD_ERROR = "FTBRIDGE_DEV_FORWARD_ERROR"
MAX_FORWARDED_CONNECTIONS = 32
TRY_LINE = ("python3 -c 'import xmlrpc.client; print(xmlrpc.client.ServerProxy("
            "\"http://127.0.0.1:%d/RPC2\").get_title())'" % SETTINGS_PORT)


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


listen_on_host()
private_namespace.enter()

from e2e_support import Processes, start_controller  # noqa: E402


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


def follow(stream, transcript):
    """Copies what the service writes to the console and the transcript."""
    with open(transcript, "wb") as copy:
        while True:
            data = os.read(stream, 65536)
            if not data:
                return
            sys.stdout.buffer.write(data)
            sys.stdout.flush()
            copy.write(data)
            copy.flush()


def say(text):
    print("dev mode: " + text, flush=True)


def main():
    build, rundir = (os.path.abspath(arg) for arg in sys.argv[1:3])
    os.environ["FTBRIDGE_RTDE_CONTROLLER"] = os.path.join(
        build, "tests", "support", "rtde_controller", "rtde_controller")
    processes = Processes(rundir)
    # Ctrl-C is for ftbridge; the doubles run in sessions of their own and
    # are stopped once it has ended.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    service = None
    try:
        processes.start("sim_newer_sensor",
                        [os.path.join(build, "tests", "support", "newer_sensor",
                                      "sim_newer_sensor"),
                         "--link", "/dev/ttyACM0", "--wrench", "1,2,3,0.5,0.25,0.125"],
                        ready_line=True, own_session=True)
        _, record = start_controller(processes, record="rtde_controller_record.txt",
                                     own_session=True)
        say("simulated sensor on /dev/ttyACM0 and RTDE controller double on 127.0.0.1:30004, "
            "in a private namespace; packages recorded in " + record)
        say("template " + os.path.join(rundir, "tarvo_binary.json") +
            " (this mode's own copy; delete it to start again from bridge/tarvo_binary.json)")
        listener_fd = int(os.environ.get(FORWARD_FD, "-1"))
        if listener_fd >= 0:
            listener = socket.socket(fileno=listener_fd)
            threading.Thread(target=serve_forwarding, args=(listener,), daemon=True).start()
            say("settings server on this host at http://127.0.0.1:%d/RPC2; try:" % SETTINGS_PORT)
            print("    " + TRY_LINE, flush=True)
        else:
            say("port %d on this host is taken (%s): the settings server is only reachable "
                "inside the namespace" % (SETTINGS_PORT, os.environ.get(FORWARD_ERROR, "")))
        say("Ctrl-C stops")

        # The log file is a pipe here, and standard output and standard error
        # go into the same pipe: the console shows them in the order the
        # service wrote them. The console is kept in dev_console.txt.
        log = os.path.join(rundir, "hgn_debug_output.txt")
        if os.path.lexists(log):
            os.unlink(log)
        os.mkfifo(log)
        read_end = os.open(log, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(read_end, True)
        write_end = os.open(log, os.O_WRONLY)
        try:
            service = subprocess.Popen([os.path.join(build, "bridge", "ftbridge")], cwd=rundir,
                                       stdin=subprocess.DEVNULL, stdout=write_end,
                                       stderr=write_end)
        finally:
            os.close(write_end)
        try:
            follow(read_end, os.path.join(rundir, "dev_console.txt"))
        finally:
            os.close(read_end)
            os.unlink(log)
        service.wait()
        say("ftbridge exited with status %d" % service.returncode)
        return service.returncode
    finally:
        if service is not None and service.poll() is None:
            service.send_signal(signal.SIGINT)
            try:
                service.wait(10)
            except subprocess.TimeoutExpired:
                service.kill()
                service.wait()
        processes.stop_all()


if __name__ == "__main__":
    sys.exit(main())
