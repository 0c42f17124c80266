"""FSUIPC values from the emulator and battery state from a fake ProSim
reach a device's frames."""
import math
import os
import signal
import socket
import time

from fakes import (REC_BATTERY, REC_HEADING, REC_IAS, REC_PITCH, FakeDevice, FakeProSimItems, FakeProSimPage,
                   FsuipcEmulator, prosim_page)
from harness import ServerTest, port_open, wait_until

EMULATOR = os.environ.get("CIRROLUX_FSUIPC_EMULATOR_BIN", "")


class Fsuipc(ServerTest):
    def setUp(self):
        super().setUp()
        if not os.access(EMULATOR, os.X_OK):
            self.skipTest("CIRROLUX_FSUIPC_EMULATOR_BIN does not name the emulator")
        self.emu = FsuipcEmulator(EMULATOR)
        self.addCleanup(self.emu.close)
        self.emu.set(0x02BC, "i32", 32000)        # 250 kt
        self.emu.set(0x0578, "i32", -(1 << 29))   # 45 degrees nose up
        self.emu.set(0x6038, "f64", math.pi)      # 180 degrees
        self.emu.set(0x281C, "u32", 0)            # battery off, as FSUIPC sees it
        self.home.write_settings('{"startup_sim": "fsuipc", "discover_on_startup": "on"}')

    def start(self):
        s = self.start_server({"CIRROLUX_FSUIPC_EMULATOR": self.emu.address})
        dev = FakeDevice("127.0.0.4")
        self.addCleanup(dev.close)
        dev.connect(timeout=20)
        dev.identify()
        return s, dev

    def test_fsuipc_values_reach_the_device(self):
        s, dev = self.start()
        f = dev.wait_frame(lambda f: f.valid(REC_IAS) and f.value(REC_IAS) == 250.0)
        self.assertIsNotNone(f, "FSUIPC values never reached the device")
        self.assertAlmostEqual(f.value(REC_PITCH), 45.0, places=4)
        self.assertAlmostEqual(f.value(REC_HEADING), 180.0, places=4)
        self.assertTrue(f.valid(REC_HEADING))
        self.assertEqual((f.value(REC_BATTERY), f.valid(REC_BATTERY)), (0.0, True))
        self.emu.set(0x02BC, "i32", 19200)        # 150 kt
        self.assertIsNotNone(dev.wait_frame(lambda f: f.value(REC_IAS) == 150.0), "the change never arrived")
        s.signal(signal.SIGTERM)
        self.assertExit(s, 0)

    def test_prosim_battery_and_heading_state_win_over_fsuipc(self):
        page = FakeProSimPage(prosim_page(bus_power_on=True))
        self.addCleanup(page.close)
        items = FakeProSimItems()
        self.addCleanup(items.close)
        s, dev = self.start()
        s.wait_for_log("vortan_sim_connector::prosim", "prosim connected", timeout=20)
        wait_until(lambda: len(items.received) >= 3, timeout=20, what="the subscriptions")
        self.assertEqual(items.received[:3], ["filter B_BATTERY_BUS", "filter B_IRS1_HEADING",
                                              "filter B_ELEC_BUS_POWER_DC_BAT"])
        # The page said the bus is powered although FSUIPC reads 0.
        f = dev.wait_frame(lambda f: f.valid(REC_BATTERY) and f.value(REC_BATTERY) == 1.0)
        self.assertIsNotNone(f, "ProSim's battery state never reached the device")

        items.send_line("B_IRS1_HEADING=0")
        self.assertIsNotNone(dev.wait_frame(lambda f: not f.valid(REC_HEADING) and f.value(REC_IAS) == 250.0),
                             "ProSim's heading validity never reached the device")
        items.send_line("B_BATTERY_BUS=0")
        self.assertIsNotNone(dev.wait_frame(lambda f: f.valid(REC_BATTERY) and f.value(REC_BATTERY) == 0.0))
        items.send_line("B_BATTERY_BUS=1")
        items.send_line("B_IRS1_HEADING=1")
        self.assertIsNotNone(dev.wait_frame(lambda f: f.valid(REC_HEADING) and f.value(REC_BATTERY) == 1.0))
        s.signal(signal.SIGTERM)
        self.assertExit(s, 0)

    def test_the_page_scan_ends_with_the_program_whatever_the_prosim_page(self):
        mib = 1 << 20
        # The scan helper spends its whole time limit on it.
        nested = "<div>" * (mib // 5)
        # Name, page, signal, exit status, and whether the helper must be
        # scanning when the program ends, past its read of the page.
        ends = [
            ("nested 1 MiB deep", nested, signal.SIGTERM, 0, False),
            # Every text reopens 250 formatting elements.
            ("reopened at every text", "<b>" * 250 + "<p>x" * ((mib - 1024) // 4), signal.SIGTERM, 0, False),
            # Killed, the program runs none of its own ending, and the page
            # is read: only the helper's parent-death signal ends it before
            # its time limit.
            ("nested 1 MiB deep, the program killed", nested, signal.SIGKILL, -signal.SIGKILL, True),
        ]
        for name, body, sig, status, scanning in ends:
            with self.subTest(name):
                page = FakeProSimPage(body)
                items = FakeProSimItems()
                s = None
                try:
                    s = self.start_server({"CIRROLUX_FSUIPC_EMULATOR": self.emu.address},
                                          name=name.replace(" ", "-").replace(",", ""))
                    wait_until(lambda: page.requests, timeout=20, what="the page request")
                    helpers = []
                    wait_until(lambda: helpers.extend(scan_helpers(s.proc.pid)) or helpers, timeout=10,
                               what="the page scan helper")
                    # Nothing of the program's but its standard error: no socket, lock or log file.
                    for pid in helpers:
                        self.assertEqual(settled_open_files(pid), ["0", "1", "2"])
                    if scanning:
                        # It reads the page in far less; 3.5 s of its 4 s stay.
                        wait_until(lambda: all(cpu_seconds(pid) >= 0.5 for pid in helpers), timeout=10,
                                   what="the helper's scan")
                    t0 = time.monotonic()
                    s.signal(sig)
                    self.assertExit(s, status, timeout=10)
                    took = time.monotonic() - t0
                    print(f"{name}: ended {took:.2f} s after {sig.name}", flush=True)
                    # Within a second; the margin is the sanitizers' own exit time on a busy machine.
                    self.assertLess(took, 2.0)
                    wait_until(lambda: not any(map(running, helpers)), timeout=2, what="the helper's end")
                finally:
                    if s:
                        s.kill()
                    page.close()
                    items.close()


def proc_stat(pid):
    """The command name of `pid` and the fields of /proc/PID/stat after it,
    its state first; None once it has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()


def scan_helpers(pid):
    """The page scan helpers that `pid` runs."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        stat = proc_stat(entry)
        if stat and stat[0].startswith("cirrolux-prosim") and int(stat[1][1]) == pid:
            found.append(int(entry))
    return found


def open_files(pid):
    """The descriptors `pid` holds, less the memory figures a sanitized
    helper reads now and then."""
    fds = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if not os.readlink(f"/proc/{pid}/fd/{fd}").endswith("/statm"):
                fds.append(fd)
        except OSError:
            pass
    return sorted(fds, key=int)


def settled_open_files(pid, timeout=2.0):
    """The descriptors `pid` holds once they read 0, 1 and 2, else the last
    seen at the time-out or the process's end: right after the helper's exec
    the dynamic loader still holds a library open for a moment, while a
    descriptor the program leaked stays."""
    deadline = time.monotonic() + timeout
    seen = None
    while True:
        try:
            seen = open_files(pid)
        except OSError:
            return seen
        if seen == ["0", "1", "2"] or time.monotonic() > deadline:
            return seen
        time.sleep(0.01)


def cpu_seconds(pid):
    """The processor time `pid` has used; 0 once it has ended."""
    stat = proc_stat(pid)
    if not stat:
        return 0
    return (int(stat[1][11]) + int(stat[1][12])) / os.sysconf("SC_CLK_TCK")


def running(pid):
    """Whether `pid` is a process that has not ended."""
    stat = proc_stat(pid)
    return bool(stat) and stat[1][0] != "Z"


class FsuipcAtExit(ServerTest):
    """The FSUIPC worker is a plain thread that nothing waits for: whatever it
    is doing when the program ends, the end is clean."""

    RUNS = 30

    def test_exits_cleanly_while_the_worker_reconnects_and_logs(self):
        if not os.access(EMULATOR, os.X_OK):
            self.skipTest("CIRROLUX_FSUIPC_EMULATOR_BIN does not name the emulator")
        emu = FsuipcEmulator(EMULATOR)
        self.addCleanup(emu.close)
        # Every exchange fails: the worker logs, publishes and reconnects
        # every 50 ms, so it is busy whenever the program ends.
        emu.command("fail request refused")
        self.home.write_settings('{"startup_sim": "fsuipc", "discover_on_startup": "off"}')
        env = {"CIRROLUX_FSUIPC_EMULATOR": emu.address, "VORTAN_LOG": "debug"}
        for run in range(self.RUNS):
            s = self.start_server(env, name=f"run{run}")
            s.wait_for_log("vortan_sim_connector::fsuipc", "FSUIPC disconnected, will retry", timeout=20)
            viewer = None
            if run % 2:
                # A dashboard viewer parked on the log and the connected
                # flag, which the worker wakes with every line and flag.
                wait_until(lambda: port_open(8000), timeout=20, what="the dashboard")
                viewer = socket.create_connection(("127.0.0.1", 8000), timeout=5)
                viewer.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nAccept: text/event-stream\r\n\r\n")
                viewer.recv(65536)
            # Spread the ends over the worker's whole 50 ms cycle.
            time.sleep((run % 10) * 0.006)
            s.signal(signal.SIGTERM)
            code = s.wait_exit(10)
            if viewer:
                viewer.close()
            out = s.output()
            self.assertEqual(code, 0, f"run {run} ended with {code}; output:\n{out}")
            self.assertFalse("Sanitizer" in out or "runtime error" in out, f"run {run}; output:\n{out}")
            s.kill()
