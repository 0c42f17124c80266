"""A simulated cockpit device on its own loopback address receives frames."""
import signal
import socket
import time

from fakes import DEVICE_TCP_PORT, FakeDevice, REC_BARO, device_message
from harness import ServerTest, http_post_form, port_open, wait_until


class Device(ServerTest):
    def test_identified_device_receives_frames_every_10_ms(self):
        s = self.start_server()
        dev = FakeDevice("127.0.0.2")
        self.addCleanup(dev.close)
        dev.connect(timeout=20)
        self.assertEqual(dev.frames(1, timeout=0.5), [], "frames before the device identified itself")
        dev.identify(name=b"PFD-1", version=b"4006")
        frames = dev.frames(50, timeout=10)
        self.assertEqual(len(frames), 50)
        f = frames[0]
        self.assertEqual((f.start, f.length, f.command, f.const, f.end), (0xAFFE, 221, 5, 0xFF, 0xABBA))
        seqs = [x.sequence for x in frames]
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + 50)))
        # 50 frames at 10 ms: roughly half a second of time stamps.
        self.assertGreater(frames[-1].timestamp - frames[0].timestamp, 300)
        s.wait_for_log("vortan_cirroluxdevice::device_listener::device", "device version: 4006")

        # The device's barometric setting comes back in every frame.
        dev.send(device_message(3, baro=1013.25))
        f = dev.wait_frame(lambda f: f.valid(REC_BARO) and abs(f.value(REC_BARO) - 1013.25) < 1e-3)
        self.assertIsNotNone(f, "the barometric setting never reached the frames")

        s.signal(signal.SIGTERM)
        self.assertExit(s, 0)

    def test_with_discovery_off_devices_are_accepted_once_the_dashboard_starts_it(self):
        self.home.write_settings('{"startup_sim": "disabled", "discover_on_startup": "off"}')
        s = self.start_server()
        wait_until(lambda: port_open(8000), timeout=20, what="the dashboard")
        time.sleep(0.3)
        self.assertFalse(port_open(DEVICE_TCP_PORT), "the device port is open with discovery off")
        self.assertEqual(http_post_form("/discovery/start")[0], 200)
        dev = FakeDevice("127.0.0.5")
        self.addCleanup(dev.close)
        dev.connect(timeout=10)
        dev.identify()
        self.assertEqual(len(dev.frames(5, timeout=5)), 5)
        s.signal(signal.SIGTERM)
        self.assertExit(s, 0)

    def test_idle_connections_beyond_the_inherited_open_file_limit_leave_room_for_devices(self):
        # Started as a login shell often starts programs: a soft limit far below the hard one.
        s = self.start_server(env={"VORTAN_LOG": "info,cirroluxserver=debug"}, nofile=(64, 4096))
        s.wait_for_log("cirroluxserver", "open file limit: 4096 (was 64)", timeout=20)
        with open(f"/proc/{s.proc.pid}/limits") as f:
            self.assertRegex(f.read(), r"Max open files\s+4096\s+4096")
        wait_until(lambda: port_open(DEVICE_TCP_PORT), timeout=20, what="the device port")

        idle = []
        self.addCleanup(lambda: [c.close() for c in idle])
        for _ in range(300):
            idle.append(socket.create_connection(("127.0.0.1", DEVICE_TCP_PORT), timeout=5))
        s.wait_for_log("vortan_cirroluxdevice::device_listener", f"device connected at 127.0.0.1:{idle[-1].getsockname()[1]}")
        dev = FakeDevice("127.0.0.6")
        self.addCleanup(dev.close)
        dev.connect(timeout=10)
        dev.identify()
        self.assertEqual(len(dev.frames(5, timeout=5)), 5)
        self.assertFalse([l for l in s.log_lines() if "could accept clients" in l])
        s.signal(signal.SIGTERM)
        self.assertExit(s, 0)
