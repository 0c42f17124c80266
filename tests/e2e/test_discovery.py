"""Discovery broadcasts, received on a veth pair inside the test's own
network namespace."""
import signal
import socket
import struct
import time

from fakes import DEVICE_UDP_PORT, FRAME_SIZE, Frame
from harness import ServerTest, add_veth_pair, http_post_form, port_open, wait_until


class Discovery(ServerTest):
    @classmethod
    def setUpClass(cls):
        add_veth_pair()

    def setUp(self):
        super().setUp()
        self.rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.rx.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.rx.bind(("0.0.0.0", DEVICE_UDP_PORT))
        self.rx.settimeout(0.2)
        self.addCleanup(self.rx.close)

    def broadcasts(self, count, timeout):
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < count and time.monotonic() < deadline:
            try:
                data, sender = self.rx.recvfrom(2048)
            except socket.timeout:
                continue
            if len(data) == FRAME_SIZE and struct.unpack_from("<H", data, 4)[0] == 255:
                out.append((time.monotonic(), Frame(data), sender))
        return out

    def test_announces_itself_once_a_second_from_its_local_address(self):
        s = self.start_server()
        s.wait_for_log("vortan_cirroluxdevice::discovery", "started discovery task", timeout=20)
        got = self.broadcasts(3, timeout=10)
        self.assertEqual(len(got), 3, "fewer than three broadcasts in 10 s")
        (t0, f0, sender), (_, f1, _), (t2, f2, _) = got
        self.assertEqual(sender[0], "10.77.0.1")
        self.assertEqual((f0.start, f0.length, f0.command, f0.const, f0.end), (0xAFFE, 221, 255, 0xFF, 0xABBA))
        self.assertEqual([f1.sequence - f0.sequence, f2.sequence - f1.sequence], [1, 1])
        self.assertAlmostEqual(t2 - t0, 2.0, delta=0.6)
        self.assertIn("udp_addr: 10.77.0.1", "\n".join(s.log_lines()))

        # Switched off on the dashboard: the broadcasts stop.
        wait_until(lambda: port_open(8000), timeout=20, what="the dashboard")
        self.assertEqual(http_post_form("/discovery/stop")[0], 200)
        s.wait_for_log("vortan_cirroluxdevice::discovery", "stopped discovery task", timeout=10)
        self.broadcasts(5, timeout=0.5)  # what was on its way
        self.assertEqual(self.broadcasts(1, timeout=2.5), [], "broadcasts after discovery was stopped")
        s.signal(signal.SIGTERM)
        self.assertExit(s, 0)
