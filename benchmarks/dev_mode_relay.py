#!/usr/bin/env python3
"""Times settings calls through development mode's forwarder and straight to
the service, on one development mode run in a private namespace of its own
(so that its "host" port is private too).

usage: dev_mode_relay.py BUILD_DIR CALLS
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "namespace"))
import private_namespace  # noqa: E402
from e2e_support import XMLRPC_URL, server_answers  # noqa: E402

# Run as a program of its own, in whichever namespace it is started in.
TIMER = r"""
import json, sys, time, xmlrpc.client
proxy = xmlrpc.client.ServerProxy(%r)
proxy.get_title()
times = []
for _ in range(int(sys.argv[1])):
    start = time.perf_counter()
    proxy.get_title()
    times.append((time.perf_counter() - start) * 1000.0)
print(json.dumps(times))
""" % XMLRPC_URL


def timed_calls(calls, prefix=()):
    result = subprocess.run(list(prefix) + [sys.executable, "-c", TIMER, str(calls)],
                            capture_output=True, text=True, check=True)
    return sorted(float(t) for t in result.stdout.strip()[1:-1].split(","))


def describe(name, times):
    def at(share):
        return times[min(len(times) - 1, int(share * len(times)))]
    print("%-38s median %7.3f ms  p10 %7.3f  p90 %7.3f  max %7.3f  (%d calls, %d of 40 ms or more)"
          % (name, statistics.median(times), at(0.1), at(0.9), times[-1], len(times),
             len([t for t in times if t >= 40.0])))


def main():
    build, calls = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    private_namespace.enter()
    scratch = tempfile.mkdtemp(prefix="ftbridge_relay_")
    environment = {k: v for k, v in os.environ.items()
                   if k != "FTBRIDGE_TEST_IN_PRIVATE_NAMESPACE"}
    dev = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "ftbridge_dev_mode.py"),
                            build, os.path.join(scratch, "run")], env=environment,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not server_answers():
            if dev.poll() is not None or time.monotonic() > deadline:
                sys.exit("development mode did not come up")
            time.sleep(0.1)
        time.sleep(1.0)
        relayed = timed_calls(calls)
        direct = timed_calls(calls, ("nsenter", "--net=/proc/%d/ns/net" % dev.pid))
        describe("get_title through the forwarder", relayed)
        describe("get_title inside the namespace", direct)
        print("added by the forwarder (difference of the medians): %.3f ms"
              % (statistics.median(relayed) - statistics.median(direct)))
    finally:
        dev.send_signal(signal.SIGINT)
        dev.wait(30)
        shutil.rmtree(scratch, True)


if __name__ == "__main__":
    main()
