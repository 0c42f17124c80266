"""Peer floods: growth of the whole program's resident memory and of its log
file while one hostile peer floods it for a bounded time. Reports, never fails.

Run inside a network namespace of its own (the bench_flood target does):
    in_netns.sh python3 flood_bench.py BINARY [SECONDS] [device,xplane,prosim]

Each flood runs against a fresh program:
  device  one device on loopback that never identifies itself and sends
          SignOfLife and Data messages as fast as the program takes them;
  xplane  a local process on the X-Plane port that answers the lookups, then
          sends text frames that each hold one bad JSON token of 1 MB;
  prosim  with FSUIPC selected (and absent), a local process on ProSim's
          item port that takes the subscriptions, then sends invalid lines
          as fast as the program reads them; ProSim's web page is served
          (without the row), so that every session reaches its line reader.
A flood that drives the program past GUARD_MB of memory or of log file is
ended early (the figures then say so), so a run never exhausts the machine.
"""
import os
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import fakes  # noqa: E402
import harness  # noqa: E402

RSS_TARGET_MB = 10.0
LOG_TARGET_MB = 5.0
GUARD_MB = 2048.0
BAD_TOKEN_BYTES = 1_000_000
BAD_PROSIM_LINE = b"garbage line without equals\n"
BAD_PROSIM_LINES_PER_WRITE = 2500


def log_mb(home):
    total = 0
    for root, _, files in os.walk(home.log_dir):
        total += sum(os.path.getsize(os.path.join(root, n)) for n in files)
    return total / (1024.0 * 1024.0)


def log_line_count(home):
    """Lines in the log folder, read in pieces (a flood may leave gigabytes)."""
    n = 0
    for root, _, files in os.walk(home.log_dir):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                while chunk := f.read(1 << 22):
                    n += chunk.count(b"\n")
    return n


def device_flood(stop, sent):
    """One unidentified device: SignOfLife and Data, 72 KB per write."""
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    deadline = time.monotonic() + 20
    while True:
        try:
            s.connect(("127.0.0.1", fakes.DEVICE_TCP_PORT))
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    chunk = (fakes.device_message(1) + fakes.device_message(3, baro=1000.0)) * 500
    try:
        while not stop.is_set():
            s.sendall(chunk)
            sent[0] += 1000
    except OSError:
        pass
    finally:
        s.close()


class BadXPlane(fakes.FakeXPlane):
    """Answers the lookups and the subscription like X-Plane, then sends
    nothing but bad text frames until told to stop."""

    def __init__(self, stop, sent):
        self.stop = stop
        self.sent = sent
        self.subscribed = threading.Event()
        self.go = threading.Event()
        # An unterminated string: the JSON reader's error echoes all of it.
        self.frame = fakes.ws_frame(1, b'"' + b"a" * BAD_TOKEN_BYTES)
        super().__init__()

    def _websocket(self, conn):
        while True:
            opcode, payload = fakes.ws_read_frame(conn)
            if opcode == 8:
                return
            if opcode == 1 and b"dataref_subscribe_values" in payload:
                break
        conn.sendall(fakes.ws_frame(1, b'{"req_id":0,"type":"result","success":true}'))
        self.subscribed.set()
        # The flood starts once the program's memory before it is taken.
        self.go.wait()
        while not self.stop.is_set():
            conn.sendall(self.frame)
            self.sent[0] += 1


class BadProSim(fakes.FakeProSimItems):
    """ProSim's item port taken by a local process: it waits for the three
    subscriptions, then sends nothing but invalid lines until told to stop."""

    def __init__(self, stop, sent):
        self.stop = stop
        self.sent = sent
        self.subscribed = threading.Event()
        self.go = threading.Event()
        self.chunk = BAD_PROSIM_LINE * BAD_PROSIM_LINES_PER_WRITE
        super().__init__()

    def handle(self, conn):
        got = b""
        while got.count(b"\n") < 3:
            chunk = conn.recv(4096)
            if not chunk:
                return
            got += chunk
        self.subscribed.set()
        # The flood starts once the program's memory before it is taken.
        self.go.wait()
        while not self.stop.is_set():
            conn.sendall(self.chunk)
            self.sent[0] += BAD_PROSIM_LINES_PER_WRITE


def one_flood(kind, seconds):
    home = harness.Home()
    stop = threading.Event()
    sent = [0]
    peer = None
    page = None
    server = None
    try:
        if kind == "device":
            home.write_settings('{"startup_sim": "disabled", "discover_on_startup": "on"}')
        elif kind == "xplane":
            home.write_settings('{"startup_sim": "xplane-native", "discover_on_startup": "off"}')
            peer = BadXPlane(stop, sent)
        else:
            # No emulator is named, so the FSUIPC connector only retries; the
            # ProSim link beside it runs all the same.
            home.write_settings('{"startup_sim": "fsuipc", "discover_on_startup": "off"}')
            page = fakes.FakeProSimPage("<html><body><p>no table</p></body></html>")
            peer = BadProSim(stop, sent)
        server = harness.Server(home).start()
        server.wait_started(30)
        if kind == "device":
            server.wait_for_log("vortan_cirroluxdevice::device_listener", "waiting for devices", 30)
        else:
            harness.wait_until(peer.subscribed.is_set, 30, what=f"the {kind} subscription")
        time.sleep(1.0)
        pid = server.proc.pid
        rss0, log0, lines0 = harness.rss_mb(pid), log_mb(home), log_line_count(home)
        peak = rss0
        if kind == "device":
            flood = threading.Thread(target=device_flood, args=(stop, sent), daemon=True)
            flood.start()
        else:
            peer.go.set()
        t0 = time.monotonic()
        cut_short = False
        while time.monotonic() - t0 < seconds:
            time.sleep(0.25)
            if not server.alive():
                raise RuntimeError(f"the program ended during the flood: {server.output()[-2000:]}")
            rss = harness.rss_mb(pid)
            peak = max(peak, rss)
            if rss - rss0 > GUARD_MB or log_mb(home) - log0 > GUARD_MB:
                cut_short = True
                break
        elapsed = time.monotonic() - t0
        stop.set()
        # Let the writer thread write out what is queued.
        time.sleep(1.5)
        rss1, log1 = harness.rss_mb(pid), log_mb(home)
        peak = max(peak, rss1)
        lines = log_line_count(home) - lines0
        server.signal(signal.SIGTERM)
        try:
            server.wait_exit(15)
        except AssertionError:
            pass  # the figures stand; the kill below ends it
        return {
            "kind": kind, "elapsed": elapsed, "cut_short": cut_short, "sent": sent[0],
            "rss0": rss0, "rss1": rss1, "peak": peak, "log_growth": log1 - log0, "lines": lines,
        }
    finally:
        stop.set()
        if peer:
            peer.go.set()
        if server and server.alive():
            server.kill()
        if peer:
            peer.close()
        if page:
            page.close()
        home.cleanup()


def report(r):
    unit = {"device": "messages", "xplane": "bad 1 MB frames", "prosim": "invalid lines"}[r["kind"]]
    growth = r["rss1"] - r["rss0"]
    def verdict(v, target):
        return "within" if v < target else "OVER"
    note = "  (ended early by the guard)" if r["cut_short"] else ""
    print(f"{r['kind']} flood: {r['elapsed']:.1f} s, {r['sent']} {unit} sent, "
          f"{r['lines']} log lines{note}")
    print(f"  resident memory  {r['rss0']:8.1f} -> {r['rss1']:8.1f} MB (peak {r['peak']:.1f}), "
          f"growth {growth:8.1f} MB  (target < {RSS_TARGET_MB} MB: {verdict(growth, RSS_TARGET_MB)})")
    print(f"  log file growth  {r['log_growth']:8.1f} MB  "
          f"(target < {LOG_TARGET_MB} MB: {verdict(r['log_growth'], LOG_TARGET_MB)})")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    harness.BINARY = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    kinds = sys.argv[3].split(",") if len(sys.argv) > 3 else ["device", "xplane", "prosim"]
    if not harness.only_loopback():
        print("flood_bench: run it inside a network namespace of its own (in_netns.sh)")
        return 0
    print(f"cirrolux-server, floods of {seconds:.0f} s, {os.cpu_count()} logical processors")
    for kind in kinds:
        report(one_flood(kind, seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
