#!/usr/bin/env python3
"""Development mode of ftbridge for a machine with no sensor and no robot
controller: in a private network and mount namespace it starts the
simulated newer-protocol sensor on /dev/ttyACM0 and the RTDE controller
double on 127.0.0.1:30004, then runs ftbridge from RUN_DIR (which holds the
template tarvo_binary.json) and shows its log as it grows. Ctrl-C stops the
service (exit status 2) and the doubles.

usage: ftbridge_dev_mode.py BUILD_DIR RUN_DIR
"""
import os
import signal
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "namespace"))
import private_namespace  # noqa: E402

private_namespace.enter()

from e2e_support import Processes, start_controller, wait_for  # noqa: E402


def follow(path, position):
    try:
        with open(path, "r", errors="replace") as stream:
            stream.seek(position)
            text = stream.read()
            if text:
                sys.stdout.write(text)
                sys.stdout.flush()
            return stream.tell()
    except FileNotFoundError:
        return 0


def main():
    build, rundir = (os.path.abspath(arg) for arg in sys.argv[1:3])
    os.environ["FTBRIDGE_RTDE_CONTROLLER"] = os.path.join(
        build, "tests", "support", "rtde_controller", "rtde_controller")
    processes = Processes(rundir)
    # Ctrl-C is for ftbridge; the doubles run in sessions of their own and
    # are stopped once it has ended.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        processes.start("sim_newer_sensor",
                        [os.path.join(build, "tests", "support", "newer_sensor",
                                      "sim_newer_sensor"),
                         "--link", "/dev/ttyACM0", "--wrench", "1,2,3,0.5,0.25,0.125"],
                        ready_line=True, own_session=True)
        start_controller(processes, record="rtde_controller_record.txt", own_session=True)
        print("dev mode: simulated sensor on /dev/ttyACM0, RTDE controller double on "
              "127.0.0.1:30004, XML-RPC on http://127.0.0.1:20202/RPC2 (inside the "
              "namespace); Ctrl-C stops", flush=True)
        service = processes.start("ftbridge", [os.path.join(build, "bridge", "ftbridge")],
                                  cwd=rundir)
        log = os.path.join(rundir, "hgn_debug_output.txt")
        positions = {service.out_path: 0, service.err_path: 0, log: 0}
        while service.poll() is None:
            for path in positions:
                positions[path] = follow(path, positions[path])
            time.sleep(0.2)
        for path in positions:
            follow(path, positions[path])
        print("dev mode: ftbridge exited with status %d" % service.returncode, flush=True)
        return service.returncode
    finally:
        processes.stop_all()


if __name__ == "__main__":
    sys.exit(main())
