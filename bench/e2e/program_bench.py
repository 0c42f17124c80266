"""Whole-program figures: time from start to the dashboard answering,
resident memory when idle with the window open, and the CPU clock ticks
of 10 s idle with no device. Reports, never fails.

Run inside a network namespace of its own (the bench_program target does):
    in_netns.sh python3 program_bench.py BINARY [RUNS]
"""
import os
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

START_TARGET_S = 1.0
RSS_TARGET_MB = 60.0
IDLE_S = 3.0
IDLE_CPU_S = 10.0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def dashboard_answers():
    try:
        return harness.http_get("/", timeout=1.0)[0] == 200
    except OSError:
        return False


def start_answering(server):
    t0 = time.monotonic()
    server.start()
    while not dashboard_answers():
        if not server.alive():
            raise RuntimeError(f"the program ended: {server.output()}")
        if time.monotonic() - t0 > 30:
            raise RuntimeError("the dashboard did not answer within 30 s")
        time.sleep(0.002)
    return time.monotonic() - t0


def idle_cpu_run():
    home = harness.Home()
    server = harness.Server(home)
    try:
        start_answering(server)
        time.sleep(1.0)
        before = cpu_ticks(server.proc.pid)
        time.sleep(IDLE_CPU_S)
        ticks = cpu_ticks(server.proc.pid) - before
        server.signal(signal.SIGTERM)
        server.wait_exit(10)
        return ticks
    finally:
        if server.alive():
            server.kill()
        home.cleanup()


def one_run():
    home = harness.Home()
    server = harness.Server(home)
    try:
        started = start_answering(server)
        time.sleep(IDLE_S)
        rss = harness.rss_mb(server.proc.pid)
        server.signal(signal.SIGTERM)
        server.wait_exit(10)
        return started, rss
    finally:
        if server.alive():
            server.kill()
        home.cleanup()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    harness.BINARY = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    if not harness.only_loopback():
        print("program_bench: run it inside a network namespace of its own (in_netns.sh)")
        return 0
    starts, rsss = [], []
    for _ in range(runs):
        s, r = one_run()
        starts.append(s)
        rsss.append(r)
    def line(name, values, unit, target):
        med = statistics.median(values)
        verdict = "within" if med < target else "OVER"
        print(f"{name:<34} median {med:8.3f} {unit}  min {min(values):8.3f}  max {max(values):8.3f}"
              f"  (target < {target} {unit}: {verdict})")
    print(f"cirrolux-server, {runs} runs, {os.cpu_count()} logical processors")
    line("start to dashboard answering", starts, "s", START_TARGET_S)
    line(f"resident memory, idle {IDLE_S:.0f} s", rsss, "MB", RSS_TARGET_MB)
    ticks = idle_cpu_run()
    print(f"{f'CPU, idle {IDLE_CPU_S:.0f} s, no device':<34} {ticks} clock ticks (target: 0)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
