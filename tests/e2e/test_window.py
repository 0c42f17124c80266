"""The native window on a real X server (Xvfb) through Qt's xcb platform."""
import os
import re
import signal
import subprocess
import unittest

from harness import ServerTest, wait_until

TITLE = "VORTAN Cirrolux Server"
SCREEN = (1024, 768)
BRAND = (0x23, 0x3F, 0xB6)
WHITE = (255, 255, 255)


class Xvfb:
    def __init__(self, root):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "xvfb.log"), "wb"))
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            self.stop()
            raise unittest.SkipTest("Xvfb did not start")
        self.display = f":{number}"

    def run(self, *args):
        return subprocess.run(list(args), env={"DISPLAY": self.display, "PATH": os.environ["PATH"]},
                              capture_output=True, text=True, timeout=20)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def which(name):
    return any(os.access(os.path.join(d, name), os.X_OK) for d in os.environ.get("PATH", "").split(":"))


class Window(ServerTest):
    def setUp(self):
        super().setUp()
        for tool in ("Xvfb", "xwininfo", "xprop", "import", "convert"):
            if not which(tool):
                self.skipTest(f"{tool} is not installed")
        self.x = Xvfb(self.home.root)
        self.addCleanup(self.x.stop)

    def open_window(self, env=None):
        s = self.start_server({"QT_QPA_PLATFORM": "xcb", "DISPLAY": self.x.display, **(env or {})})
        info = wait_until(lambda: self._viewable(), timeout=20, what="the window on the X server")
        return s, info

    def _viewable(self):
        r = self.x.run("xwininfo", "-name", TITLE)
        if r.returncode != 0 or "IsViewable" not in r.stdout:
            return None
        return {k: int(v) for k, v in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", r.stdout)}

    def pixel(self, shot, x, y):
        r = subprocess.run(["convert", shot, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                           capture_output=True, text=True, check=True)
        m = re.search(r"\((\d+),(\d+),(\d+)", r.stdout.splitlines()[1])
        return tuple(int(v) for v in m.groups())

    def test_fixed_size_centred_window_with_white_body_and_brand_footer(self):
        s, info = self.open_window()
        self.assertEqual((info["Width"], info["Height"]), (300, 400))
        left, top = info["Absolute upper-left X"], info["Absolute upper-left Y"]
        self.assertEqual((left, top), ((SCREEN[0] - 300) // 2, (SCREEN[1] - 400) // 2))

        props = self.x.run("xprop", "-name", TITLE)
        self.assertIn(f'WM_NAME(STRING) = "{TITLE}"', props.stdout.replace("UTF8_STRING", "STRING"))
        # Not resizable: the same minimum and maximum size.
        self.assertRegex(props.stdout, r"program specified minimum size: 300 by 400")
        self.assertRegex(props.stdout, r"program specified maximum size: 300 by 400")

        shot = os.path.join(self.home.root, "window.png")
        # Let the first frame reach the server.
        wait_until(lambda: self._grab(shot) and self.pixel(shot, left + 5, top + 395) == BRAND,
                   timeout=20, what="the painted window")
        self.assertEqual(self.pixel(shot, left + 5, top + 5), WHITE)
        self.assertEqual(self.pixel(shot, left + 295, top + 395), BRAND)
        self.assertEqual(self.pixel(shot, left + 150, top + 320), BRAND)
        # The card from the embedded files: its blue frame crosses the middle
        # column just below the 3 rem of space above it.
        column = [self.pixel(shot, left + 150, top + y) for y in range(44, 56)]
        self.assertTrue(any(b > r + 80 and b > g + 60 for r, g, b in column), column)

        s.signal(signal.SIGTERM)
        self.assertExit(s, 0)
        wait_until(lambda: self._viewable() is None, what="the window to go")

    def _grab(self, shot):
        return self.x.run("import", "-window", "root", shot).returncode == 0

    def test_opens_minimised_when_the_setting_says_so(self):
        self.home.write_settings('{"startup_sim": "disabled", "discover_on_startup": "off", '
                                 '"minimize_window_on_startup": "on"}')
        s = self.start_server({"QT_QPA_PLATFORM": "xcb", "DISPLAY": self.x.display})
        try:
            hints = wait_until(lambda: self._hints(), timeout=20, what="the window's hints")
        except AssertionError:
            listing = self.x.run("xwininfo", "-root", "-tree").stdout
            raise AssertionError(f"no hints; windows:\n{listing}\nprogram:\n{s.output()}")
        self.assertIn("Initial state is Iconic State", hints)
        s.signal(signal.SIGTERM)
        self.assertExit(s, 0)

    def _hints(self):
        r = self.x.run("xprop", "-name", TITLE, "WM_HINTS")
        return r.stdout if r.returncode == 0 and "state" in r.stdout else None
