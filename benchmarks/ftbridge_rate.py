#!/usr/bin/env python3
"""Rate benchmark of ftbridge: runs the service against the simulated sensor
(sub-mode 9, 505.3 Hz) and the RTDE controller double in a private namespace,
measures at 500 Hz, then after configure_sensor(250.0) at 250 Hz, and reports
the package rate, the deviation of the package intervals from the period
(p50, p99, max) and the service's CPU time per second of run. The controller
double sends a text message every second, as a controller may; the report
also gives the largest gap between packages in the first second of streaming
and in the moments after each message (packages the client's TCP stack held
back show there).

usage: ftbridge_rate.py BUILD_DIR [SECONDS]
"""
import os
import shutil
import signal
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "namespace"))
import private_namespace  # noqa: E402

private_namespace.enter()

from e2e_support import (Processes, cpu_seconds, parse_record, read_text,  # noqa: E402
                         start_controller, wait_for, xmlrpc_proxy)

SETTLE_SECONDS = 3.0
MESSAGE_EVERY_SECONDS = 1.0
# Gaps counted after a message: those that end within this time of it.
AFTER_MESSAGE_NS = 200 * 1000 * 1000


def percentile(sorted_values, fraction):
    index = min(len(sorted_values) - 1, int(round(fraction * (len(sorted_values) - 1))))
    return sorted_values[index]


def thread_cpu(pid):
    """CPU seconds per thread id, from /proc."""
    ticks = os.sysconf("SC_CLK_TCK")
    result = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as stream:
                fields = stream.read().rsplit(")", 1)[1].split()
            result[int(tid)] = (int(fields[11]) + int(fields[12])) / ticks
        except OSError:
            pass
    return result


def measure(service, record, seconds, frequency):
    time.sleep(SETTLE_SECONDS)
    start_ns = time.monotonic_ns()
    cpu_start = cpu_seconds(service.pid)
    threads_start = thread_cpu(service.pid)
    time.sleep(seconds)
    cpu_end = cpu_seconds(service.pid)
    threads_end = thread_cpu(service.pid)
    end_ns = time.monotonic_ns()
    packages = [p for p in parse_record(record)[1] if start_ns <= p.arrival_ns <= end_ns]
    arrivals = [p.arrival_ns for p in packages]
    period_ns = 1e9 / frequency
    deviations = sorted(abs((b - a) - period_ns) / 1e6 for a, b in zip(arrivals, arrivals[1:]))
    rate = (len(arrivals) - 1) / ((arrivals[-1] - arrivals[0]) / 1e9)
    cpu_percent = 100.0 * (cpu_end - cpu_start) / ((end_ns - start_ns) / 1e9)
    print("%.0f Hz: %d packages in %.1f s, rate %.3f Hz (%+.3f %%), interval deviation "
          "p50 %.3f ms, p99 %.3f ms, max %.3f ms, CPU %.2f %% of one core"
          % (frequency, len(arrivals), (end_ns - start_ns) / 1e9, rate,
             100.0 * (rate - frequency) / frequency, percentile(deviations, 0.5),
             percentile(deviations, 0.99), deviations[-1], cpu_percent), flush=True)
    wall = (end_ns - start_ns) / 1e9
    shares = sorted(((threads_end[t] - threads_start.get(t, 0.0)) * 100.0 / wall, t)
                    for t in threads_end)
    print("    per thread (%% of one core): %s" % ", ".join(
        "%s %.2f" % ("main" if t == service.pid else "tid %d" % t, share)
        for share, t in reversed(shares) if share > 0.0), flush=True)


def largest_gap_ms(arrivals, begin_ns, end_ns):
    """Largest interval between consecutive packages whose later one arrives
    in [begin_ns, end_ns]."""
    gaps = [(b - a) / 1e6 for a, b in zip(arrivals, arrivals[1:]) if begin_ns <= b <= end_ns]
    return max(gaps) if gaps else None


def report_gaps(record):
    _, packages, events = parse_record(record)
    arrivals = [p.arrival_ns for p in packages]
    first = largest_gap_ms(arrivals, arrivals[0], arrivals[0] + 1000 * 1000 * 1000)
    after = [largest_gap_ms(arrivals, sent, sent + AFTER_MESSAGE_NS)
             for kind, sent in events if kind == "message" and sent < arrivals[-1]]
    after = sorted(gap for gap in after if gap is not None)
    print("largest gap between packages: first second %.2f ms; after each of %d controller "
          "messages: min %.2f ms, median %.2f ms, max %.2f ms"
          % (first, len(after), after[0], percentile(after, 0.5), after[-1]), flush=True)
    print("    first 10 intervals: %s ms" % ", ".join(
        "%.2f" % ((b - a) / 1e6) for a, b in zip(arrivals[:10], arrivals[1:11])), flush=True)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-test"))
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    os.environ["FTBRIDGE_RTDE_CONTROLLER"] = os.path.join(
        build, "tests", "support", "rtde_controller", "rtde_controller")
    workdir = tempfile.mkdtemp(prefix="ftbridge_rate_")
    shutil.copy(os.path.join(ROOT, "bridge", "tarvo_binary.json"), workdir)
    processes = Processes(workdir)
    try:
        processes.start("sensor", [os.path.join(build, "tests", "support", "newer_sensor",
                                                "sim_newer_sensor"),
                                   "--link", "/dev/ttyACM0",
                                   "--wrench", "1,2,3,0.5,0.25,0.125"], ready_line=True)
        _, record = start_controller(processes, "--message-every", str(MESSAGE_EVERY_SECONDS))
        service = processes.start("ftbridge", [os.path.join(build, "bridge", "ftbridge")])
        wait_for(lambda: service.poll() is not None or len(parse_record(record)[1]) > 100, 30,
                 what="streaming")
        if service.poll() is not None:
            sys.exit("ftbridge ended: " + read_text(service.err_path))
        measure(service, record, seconds, 500.0)
        xmlrpc_proxy().configure_sensor(250.0)
        measure(service, record, seconds, 250.0)
        report_gaps(record)
        service.send_signal(signal.SIGINT)
        service.wait(30)
    finally:
        processes.stop_all()
        shutil.rmtree(workdir, True)


if __name__ == "__main__":
    main()
