"""Runs the real cirrolux-server for end-to-end tests.

Every test runs inside a private network namespace (see in_netns.sh), so the
program's fixed ports and its broadcasts stay inside it. Each Server gets a
home of its own in a temporary folder.
"""
import contextlib
import datetime
import http.client
import os
import re
import resource
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("CIRROLUX_SERVER", "")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def only_loopback():
    """True when this process's network namespace has no interface but lo."""
    with open("/proc/self/net/dev") as f:
        names = [l.split(":")[0].strip() for l in f.readlines()[2:]]
    return names == ["lo"]


_own_netns = False


def require_netns():
    """Refuses to run outside a namespace of our own: the program would open
    its fixed ports and broadcast on the machine's own network."""
    global _own_netns
    if not _own_netns and not only_loopback():
        raise unittest.SkipTest("runs only inside a network namespace of its own (see in_netns.sh)")
    _own_netns = True
    if not BINARY or not os.access(BINARY, os.X_OK):
        raise unittest.SkipTest("CIRROLUX_SERVER does not name the program")


def add_veth_pair(local="10.77.0.1/24", peer="10.77.0.2/24"):
    """Gives the namespace a network beyond loopback: a veth pair whose first
    end carries the default route, so the program finds a local address and
    its broadcasts have somewhere to go (still inside the namespace)."""
    require_netns()
    for cmd in (["ip", "link", "add", "cx0", "type", "veth", "peer", "name", "cx1"],
                ["ip", "addr", "add", local, "dev", "cx0"],
                ["ip", "addr", "add", peer, "dev", "cx1"],
                ["ip", "link", "set", "cx0", "up"],
                ["ip", "link", "set", "cx1", "up"],
                ["ip", "route", "add", "default", "dev", "cx0"]):
        subprocess.run(cmd, check=True, capture_output=True)


def instance_lock_file():
    """Where the program keeps its single-instance lock: the user's private
    /run/user folder, else a private folder of the user's under /tmp (both
    private to the test's mount namespace, see in_netns.sh)."""
    uid = os.geteuid()
    run = f"/run/user/{uid}"
    try:
        st = os.lstat(run)
        if stat.S_ISDIR(st.st_mode) and st.st_uid == uid and st.st_mode & 0o077 == 0:
            return os.path.join(run, "com.vortan.cirrolux-server.lock")
    except FileNotFoundError:
        pass
    return f"/tmp/com.vortan.cirrolux-server-{uid}/com.vortan.cirrolux-server.lock"


def wait_until(predicate, timeout=10.0, interval=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class Home:
    """A temporary user: HOME and the XDG folders."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="cirrolux-e2e-")
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.root, "config")
        self.state = os.path.join(self.root, "state")
        self.runtime = os.path.join(self.root, "runtime")
        for d in (self.home, self.config, self.state, self.runtime):
            os.makedirs(d, mode=0o700)

    @property
    def data_dir(self):
        return os.path.join(self.config, "VORTAN-Cirrolux")

    @property
    def log_dir(self):
        return os.path.join(self.state, "VORTAN-Cirrolux", "logs")

    def env(self, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_STATE_HOME": self.state,
            "XDG_RUNTIME_DIR": self.runtime,
            "QT_QPA_PLATFORM": "offscreen",
            "NO_COLOR": "1",
            # The program ends by dropping its tasks where they stand, so their
            # frames are still allocated at exit: no leak check for the whole
            # program (the unit tests have it). Memory errors still end it.
            # Options given to the tests come after, so they win.
            "ASAN_OPTIONS": ":".join(filter(None, ["detect_leaks=0", os.environ.get("ASAN_OPTIONS")])),
        }
        for key in ("UBSAN_OPTIONS", "TSAN_OPTIONS", "VORTAN_LOG"):
            if key in os.environ:
                env[key] = os.environ[key]
        env.update(extra or {})
        # None in `extra` leaves the variable out.
        return {k: v for k, v in env.items() if v is not None}

    def write_settings(self, text):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "settings.json"), "w") as f:
            f.write(text)

    def read_file(self, name):
        with open(os.path.join(self.data_dir, name)) as f:
            return f.read()

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Server:
    """One run of the program."""

    def __init__(self, home, env=None, name="server", nofile=None):
        self.home = home
        self.env = home.env(env)
        self.name = name
        self.nofile = nofile  # (soft, hard) open-file limit to start with
        self.proc = None
        self.out_path = os.path.join(home.root, f"{name}.out")

    def start(self):
        # Several runs may share a home and so a log file: each sees its own part.
        self._log_base = len(self.raw_log_lines(all_lines=True))
        self._out = open(self.out_path, "wb")
        limit = self.nofile
        preexec = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limit)) if limit else None
        self.proc = subprocess.Popen([BINARY], env=self.env, cwd=self.home.home, preexec_fn=preexec,
                                     stdin=subprocess.DEVNULL, stdout=self._out, stderr=subprocess.STDOUT)
        return self

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # The daily log file, as "target: message" lines (spans and time removed).
    def log_file(self):
        day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
        return os.path.join(self.home.log_dir, f"cirrolux-server.log.{day}")

    def raw_log_lines(self, all_lines=False):
        """Lines written since this run started."""
        try:
            with open(self.log_file(), "rb") as f:
                lines = [ANSI.sub("", l) for l in f.read().decode("utf-8", "replace").splitlines()]
        except FileNotFoundError:
            return []
        return lines if all_lines else lines[self._log_base:]

    def log_lines(self):
        return [strip_line(l) for l in self.raw_log_lines()]

    def wait_for_log(self, target, message, timeout=10.0):
        needle = f"{target}: {message}"
        return wait_until(lambda: any(l.endswith(needle) for l in self.log_lines()), timeout,
                          what=f"log line {needle!r}")

    def wait_exit(self, timeout=10.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.name} did not end within {timeout} s")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_started(self, timeout=20.0):
        """Start-up has reached the hub (its log line is written)."""
        self.wait_for_log("cirroluxserver", f"worker threads: {os.cpu_count()}", timeout)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self._out.close()


LINE = re.compile(r"^\S+Z\s+(TRACE|DEBUG|INFO|WARN|ERROR) (.*)$")


def strip_line(line):
    """'2026-..Z  INFO span{..}: target: message' -> 'LEVEL target: message'
    with the spans left in; tests look for 'target: message' at the end."""
    m = LINE.match(line)
    return f"{m.group(1)} {m.group(2)}" if m else line


def index_of(lines, needle):
    for i, l in enumerate(lines):
        if l.endswith(needle):
            return i
    return -1


def http_get(path, host="127.0.0.1", port=8000, timeout=5.0, headers=None):
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


def http_post_form(path, body="", host="127.0.0.1", port=8000, timeout=5.0):
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request("POST", path, body=body.encode(),
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


def read_events(until, host="127.0.0.1", port=8000, timeout=10.0):
    """Reads the dashboard's event stream until `until(text)` holds for the
    text received so far, or the time is up; returns that text."""
    s = socket.create_connection((host, port), timeout=timeout)
    try:
        s.sendall(f"GET /events HTTP/1.1\r\nHost: {host}:{port}\r\nAccept: text/event-stream\r\n\r\n".encode())
        text = ""
        deadline = time.monotonic() + timeout
        while not until(text) and time.monotonic() < deadline:
            s.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            text += chunk.decode("utf-8", "replace")
        return text
    finally:
        s.close()


def rss_mb(pid):
    """Resident memory of a process in MB (for the benchmarks)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def port_open(port, host="127.0.0.1"):
    with contextlib.closing(socket.socket()) as s:
        s.settimeout(0.5)
        return s.connect_ex((host, port)) == 0


class ServerTest(unittest.TestCase):
    """Gives each test a fresh home and stops its servers afterwards."""

    def setUp(self):
        require_netns()
        self.home = Home()
        self.servers = []
        self.addCleanup(self._cleanup)

    def _cleanup(self):
        for s in self.servers:
            s.kill()
        self.home.cleanup()

    def start_server(self, env=None, name="server", home=None, nofile=None):
        s = Server(home or self.home, env, name, nofile).start()
        self.servers.append(s)
        return s

    def assertExit(self, server, status, timeout=10.0):
        code = server.wait_exit(timeout)
        self.assertEqual(code, status, f"{server.name} ended with {code}; output:\n{server.output()}")
