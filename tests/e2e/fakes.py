"""Peers of the program, written for the tests: a cockpit device, the X-Plane
web API and ProSim. All of them live on loopback addresses."""
import base64
import hashlib
import json
import socket
import struct
import threading
import time
import urllib.parse

# --- device ---------------------------------------------------------------

DEVICE_TCP_PORT = 54951
DEVICE_UDP_PORT = 54941
FRAME_SIZE = 221
RECORD = struct.Struct("<ffIBB")

# Record order of a frame: slots 0..8, then BaroSetting, Battery, reserved.
REC_HEADING, REC_ALTITUDE, REC_IAS, REC_PITCH, REC_BANK, REC_MACH, REC_SLIP = range(7)
REC_LATERAL, REC_VERTICAL, REC_BARO, REC_BATTERY = 7, 8, 9, 10


def device_message(command, serial=0, name=b"", hours=0, version=b"4006", baro=0.0):
    m = bytearray(72)
    struct.pack_into("<HHH", m, 0, 0xAFFE, 72, command)
    struct.pack_into("<I", m, 24, serial)
    m[28:28 + len(name)] = name[:20]
    struct.pack_into("<I", m, 48, hours)
    m[52:56] = version[:4].ljust(4, b"\0")
    struct.pack_into("<f", m, 60, baro)
    struct.pack_into("<H", m, 70, 0xDEFA)
    return bytes(m)


class Frame:
    def __init__(self, data):
        if len(data) != FRAME_SIZE:
            raise ValueError(f"frame of {len(data)} bytes")
        self.start, self.length, self.command, self.const = struct.unpack_from("<HHHB", data, 0)
        self.sequence, self.timestamp = struct.unpack_from("<QQ", data, 7)
        self.end = struct.unpack_from("<H", data, 219)[0]
        self.records = [RECORD.unpack_from(data, 23 + 14 * i) for i in range(14)]

    def value(self, rec):
        return self.records[rec][0]

    def valid(self, rec):
        return self.records[rec][4] == 1

    def flags(self, rec):
        return self.records[rec][3]


class FakeDevice:
    """A cockpit instrument on its own loopback address: connects to the
    device port and receives its frames by UDP."""

    def __init__(self, ip="127.0.0.2", server=("127.0.0.1", DEVICE_TCP_PORT)):
        self.ip = ip
        self.server = server
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((ip, DEVICE_UDP_PORT))
        self.udp.settimeout(0.2)
        self.tcp = None

    def connect(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            s = socket.socket()
            s.bind((self.ip, 0))
            try:
                s.connect(self.server)
                self.tcp = s
                return
            except ConnectionRefusedError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def send(self, message):
        self.tcp.sendall(message)

    def identify(self, name=b"PFD-1", serial=4711, version=b"4006"):
        self.send(device_message(2, serial=serial, name=name, hours=12, version=version))

    def frames(self, count=1, timeout=5.0):
        """The next `count` data frames (command 5)."""
        out = []
        deadline = time.monotonic() + timeout
        while len(out) < count and time.monotonic() < deadline:
            try:
                data, _ = self.udp.recvfrom(2048)
            except socket.timeout:
                continue
            f = Frame(data)
            if f.command == 5:
                out.append(f)
        return out

    def wait_frame(self, predicate, timeout=10.0):
        """The first frame that satisfies `predicate`, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for f in self.frames(1, timeout=0.5):
                if predicate(f):
                    return f
        return None

    def close(self):
        if self.tcp:
            self.tcp.close()
        self.udp.close()


# --- small HTTP/websocket server ------------------------------------------

class _Server:
    """Accepts connections on a loopback port and runs `handle(conn)` for each
    in a thread of its own."""

    def __init__(self, host, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.closed = False
        self.conns = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.handle(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for c in self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def read_http_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        headers[k.strip().lower()] = v.strip()
    return method, target, headers, rest


def http_reply(conn, status, body, content_type="application/json"):
    body = body.encode() if isinstance(body, str) else body
    reason = {200: "OK", 404: "Not Found"}.get(status, "OK")
    conn.sendall(f"HTTP/1.1 {status} {reason}\r\nContent-Type: {content_type}\r\n"
                 f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)


def ws_read_frame(conn):
    def exact(n):
        b = b""
        while len(b) < n:
            c = conn.recv(n - len(b))
            if not c:
                raise ConnectionError("closed")
            b += c
        return b
    b0, b1 = exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", exact(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", exact(8))[0]
    mask = exact(4) if b1 & 0x80 else None
    payload = bytearray(exact(n))
    if mask:
        for i in range(n):
            payload[i] ^= mask[i % 4]
    return b0 & 0x0F, bytes(payload)


def ws_frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack(">BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
    return head + payload


# --- X-Plane web API --------------------------------------------------------

XPLANE_DATAREFS = [
    "sim/flightmodel/position/indicated_airspeed",
    "sim/flightmodel/position/theta",
    "sim/flightmodel/position/phi",
    "sim/flightmodel/position/magnetic_variation",
    "sim/cockpit/radios/nav1_hdef_dot",
    "sim/cockpit/radios/nav1_vdef_dot",
    "sim/cockpit/radios/nav1_CDI",
    "sim/cockpit/electrical/battery_on",
    "sim/flightmodel/position/psi",
    "sim/flightmodel2/position/pressure_altitude",
    "sim/cockpit2/gauges/indicators/slip_deg",
    "sim/cockpit2/gauges/indicators/mach_pilot",
    "sim/cockpit2/radios/indicators/nav_type",
]


class FakeXPlane(_Server):
    """The X-Plane 12 web API on 127.0.0.1:8086: dataref lookups over REST,
    subscriptions and value updates over the websocket /api/v3."""

    def __init__(self, host="127.0.0.1", port=8086):
        self.ids = {name: 1000 + i for i, name in enumerate(XPLANE_DATAREFS)}
        self.lookups = []
        self.subscriptions = []
        self.values = {}
        self._sessions = []
        self._lock = threading.Lock()
        super().__init__(host, port)

    def set_values(self, **by_short_name):
        """Sends an update to every open session and keeps the values for
        sessions that open later. Names are the last part of the dataref."""
        data = {}
        for short, v in by_short_name.items():
            full = next(n for n in XPLANE_DATAREFS if n.rsplit("/", 1)[1] == short)
            data[str(self.ids[full])] = v
        with self._lock:
            self.values.update(data)
            sessions = list(self._sessions)
        for conn in sessions:
            self._send_update(conn, data)

    def _send_update(self, conn, data):
        msg = json.dumps({"type": "dataref_update_values", "data": data}).encode()
        try:
            conn.sendall(ws_frame(1, msg))
        except OSError:
            pass

    def handle(self, conn):
        req = read_http_request(conn)
        if not req:
            return
        method, target, headers, _ = req
        url = urllib.parse.urlsplit(target)
        if url.path == "/api/v3/datarefs":
            q = urllib.parse.unquote(url.query)
            name = q.partition("filter[name]=")[2]
            self.lookups.append(name)
            if name in self.ids:
                body = {"data": [{"id": self.ids[name], "name": name, "value_type": "float"}]}
                http_reply(conn, 200, json.dumps(body))
            else:
                http_reply(conn, 404, json.dumps({"error_code": "not_found", "error_message": "no such dataref"}))
            return
        if url.path == "/api/v3" and headers.get("upgrade", "").lower() == "websocket":
            accept = base64.b64encode(hashlib.sha1(
                (headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
            conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
            self._websocket(conn)
            return
        http_reply(conn, 404, "{}")

    def _websocket(self, conn):
        while True:
            opcode, payload = ws_read_frame(conn)
            if opcode == 8:
                return
            if opcode == 9:
                conn.sendall(ws_frame(10, payload))
                continue
            if opcode != 1:
                continue
            msg = json.loads(payload)
            if msg.get("type") == "dataref_subscribe_values":
                self.subscriptions.append(msg)
                conn.sendall(ws_frame(1, json.dumps({"req_id": msg["req_id"], "type": "result",
                                                     "success": True}).encode()))
                with self._lock:
                    self._sessions.append(conn)
                    initial = dict(self.values)
                if initial:
                    self._send_update(conn, initial)


def prosim_page(bus_power_on):
    """A page of ProSim's gate table; the sixth cell holds the value."""
    cells = ["system.gates.B_ELEC_BUS_POWER_DC_BAT", "gate", "bool", "0", "", "True" if bus_power_on else "False"]
    row = "".join(f"<td>{c}</td>" for c in cells)
    return f"<html><body><table><tr><th>name</th></tr><tr>{row}</tr></table></body></html>"


class FsuipcEmulator:
    """The FSUIPC stand-in program on a loopback port; values set through
    its standard input."""

    def __init__(self, binary):
        import subprocess
        self.proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening on "):
            self.close()
            raise RuntimeError(f"emulator said {line!r}")
        self.address = line[len("listening on "):]

    def set(self, offset, kind, value):
        self.command(f"set {offset:#x} {kind} {value}")

    def command(self, line):
        """One stdin command, e.g. "fail TEXT" or "ok"."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(5)
            except (OSError, Exception):
                self.proc.kill()
                self.proc.wait()


# --- ProSim -----------------------------------------------------------------

class FakeProSimPage(_Server):
    """ProSim's web page on localhost:8080 (both loopback families, as the
    name resolves to either): one value scraped at the start of a session."""

    def __init__(self, body, port=8080):
        self.body = body
        self.requests = []
        super().__init__("127.0.0.1", port)
        self.v6 = None
        try:
            self.v6 = _Server.__new__(_Server)
            self.v6.handle = self.handle
            self.v6.sock = socket.socket(socket.AF_INET6)
            self.v6.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            self.v6.sock.bind(("::1", port))
            self.v6.sock.listen(16)
            self.v6.closed = False
            self.v6.conns = []
            self.v6.thread = threading.Thread(target=self.v6._accept, daemon=True)
            self.v6.thread.start()
        except OSError:
            self.v6 = None

    def close(self):
        super().close()
        if self.v6:
            self.v6.close()

    def handle(self, conn):
        req = read_http_request(conn)
        if req:
            self.requests.append(req[1])
            http_reply(conn, 200, self.body, "text/html; charset=utf-8")


class FakeProSimItems(_Server):
    """ProSim's item port 127.0.0.1:8091: subscriptions in, update lines out."""

    def __init__(self, host="127.0.0.1", port=8091):
        self.received = []
        self._conns = []
        super().__init__(host, port)

    def send_line(self, line):
        for c in list(self._conns):
            try:
                c.sendall(line.encode() + b"\r\n")
            except OSError:
                pass

    def connected(self):
        return bool(self._conns)

    def handle(self, conn):
        self._conns.append(conn)
        buf = b""
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                return
            buf += chunk
            while b"\n" in buf:
                line, _, buf = buf.partition(b"\n")
                self.received.append(line.decode("utf-8", "replace").rstrip("\r"))
