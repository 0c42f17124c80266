"""Start-up, the single-instance guard and the end of the program."""
import os
import shutil
import signal
import time

from harness import ServerTest, http_get, index_of, instance_lock_file, port_open, read_events, wait_until

T = "cirroluxserver"
VERSION_LINE = f"{T}: running VORTAN Cirrolux Server version 2.0.5"
SECOND_LINE = f"{T}: another instance of the server is already running, exiting"


class StartUp(ServerTest):
    def test_start_up_lines_in_order(self):
        s = self.start_server()
        s.wait_for_log("cirroluxserver::web_ui", "running server on http://127.0.0.1:8000", timeout=20)
        lines = s.log_lines()
        order = [index_of(lines, VERSION_LINE),
                 index_of(lines, f"{T}: worker threads: {os.cpu_count()}"),
                 index_of(lines, f"{T}: config: Settings {{ startup_sim: Last, discover_on_startup: true, "
                                 "minimize_window_on_startup: false }"),
                 index_of(lines, "cirroluxserver::web_ui: running server on http://127.0.0.1:8000")]
        self.assertEqual(order[0], 0, lines)
        self.assertNotIn(-1, order, lines)
        self.assertEqual(order, sorted(order), lines)
        self.assertTrue(lines[0].startswith("INFO "), lines[0])
        s.signal(signal.SIGTERM)
        self.assertExit(s, 0)

    def test_an_unusable_log_folder_is_reported_first_and_start_up_goes_on(self):
        blocker = os.path.join(self.home.root, "not-a-folder")
        open(blocker, "w").close()
        s = self.start_server({"XDG_STATE_HOME": blocker})
        wait_until(lambda: port_open(8000) or not s.alive(), timeout=20, what="the dashboard")
        self.assertTrue(s.alive(), s.output())
        # No file, but the tracer has it all: the held-back error, then the version.
        history = read_events(lambda t: "worker threads" in t)
        error = history.find("could not init file writer (could not create logfile, only logging to stdout: (")
        version = history.find("running VORTAN Cirrolux Server version 2.0.5")
        self.assertNotEqual(error, -1, history)
        self.assertLess(error, version, history)
        s.signal(signal.SIGTERM)
        self.assertExit(s, 0)

    def test_a_window_that_cannot_open_stops_the_program_with_the_reason(self):
        s = self.start_server({"QT_QPA_PLATFORM": "xcb"})
        code = s.wait_exit(20)
        self.assertNotEqual(code, 0)
        self.assertIn("failed to open window: ", s.output())

    def test_runs_headless_without_a_display(self):
        s = self.start_server({"QT_QPA_PLATFORM": ""})
        s.wait_for_log("cirroluxserver::web_ui", "running server on http://127.0.0.1:8000", timeout=20)
        # The window opens right after the dashboard task is spawned.
        time.sleep(1.0)
        self.assertTrue(s.alive(), s.output())
        s.signal(signal.SIGTERM)
        self.assertExit(s, 0)


class SingleInstance(ServerTest):
    def test_second_instance_exits_with_status_1_and_the_first_runs_on(self):
        first = self.start_server(name="first")
        lock = instance_lock_file()
        first.wait_for_log("cirroluxserver::web_ui", "running server on http://127.0.0.1:8000", timeout=20)
        second = self.start_server(name="second")
        self.assertExit(second, 1)
        self.assertTrue(first.alive(), "the first instance went away")
        # The second one logs its version, then why it ends (both write the same file).
        lines = first.log_lines()
        second_version = [i for i, l in enumerate(lines) if l.endswith(VERSION_LINE)][1]
        self.assertLess(second_version, index_of(lines, SECOND_LINE), lines)
        self.assertTrue(lines[index_of(lines, SECOND_LINE)].startswith("ERROR "))
        self.assertEqual(http_get("/")[0], 200, "the first instance stopped serving")
        first.signal(signal.SIGTERM)
        self.assertExit(first, 0)
        self.assertTrue(os.path.exists(lock), "the lock file is kept")

    def test_next_start_after_an_end_is_accepted(self):
        first = self.start_server(name="first")
        first.wait_started()
        first.signal(signal.SIGTERM)
        self.assertExit(first, 0)
        again = self.start_server(name="again")
        again.wait_started()
        self.assertTrue(again.alive(), again.output())
        again.signal(signal.SIGTERM)
        self.assertExit(again, 0)

    def test_the_guard_holds_whatever_the_environment_says(self):
        missing = os.path.join(self.home.root, "missing")
        plain = os.path.join(self.home.root, "plain-file")
        open(plain, "w").close()
        other = os.path.join(self.home.root, "other-runtime")
        os.makedirs(other, mode=0o700)
        # A missing or unusable XDG_RUNTIME_DIR does not stop start-up, and
        # a different one does not make room for a second instance.
        pairs = [({"XDG_RUNTIME_DIR": None}, {}),
                 ({"XDG_RUNTIME_DIR": missing}, {"XDG_RUNTIME_DIR": plain}),
                 ({"XDG_RUNTIME_DIR": other}, {"XDG_RUNTIME_DIR": None})]
        for i, (first_env, second_env) in enumerate(pairs):
            with self.subTest(first=first_env, second=second_env):
                first = self.start_server(first_env, name=f"first{i}")
                first.wait_started()
                self.assertTrue(first.alive(), first.output())
                self.assertTrue(os.path.exists(instance_lock_file()))
                second = self.start_server(second_env, name=f"second{i}")
                self.assertExit(second, 1)
                self.assertNotEqual(index_of(second.log_lines(), SECOND_LINE), -1, second.log_lines())
                self.assertTrue(first.alive(), "the first instance went away")
                first.signal(signal.SIGTERM)
                self.assertExit(first, 0)

    def test_the_guard_uses_the_users_private_run_folder(self):
        # Only on the namespace's own /run/user (see in_netns.sh).
        if not os.path.ismount("/run/user"):
            self.skipTest("/run/user is not private to this test")
        run = f"/run/user/{os.geteuid()}"
        os.makedirs(run, mode=0o700)
        self.addCleanup(shutil.rmtree, run, True)
        s = self.start_server()
        s.wait_started()
        self.assertTrue(os.path.exists(os.path.join(run, "com.vortan.cirrolux-server.lock")), os.listdir(run))
        self.assertEqual(instance_lock_file(), os.path.join(run, "com.vortan.cirrolux-server.lock"))
        s.signal(signal.SIGTERM)
        self.assertExit(s, 0)

    def test_without_a_runtime_dir_the_guard_uses_a_private_tmp_folder(self):
        env = {"XDG_RUNTIME_DIR": ""}
        first = self.start_server(env, name="first")
        first.wait_started()
        second = self.start_server(env, name="second")
        self.assertExit(second, 1)
        self.assertTrue(first.alive())
        first.signal(signal.SIGTERM)
        self.assertExit(first, 0)


class Ending(ServerTest):
    def test_sigterm_and_sigint_end_the_program_with_status_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name):
                s = self.start_server(name=sig.name)
                s.wait_for_log("cirroluxserver::web_ui", "running server on http://127.0.0.1:8000", timeout=20)
                self.assertTrue(s.alive(), s.output())
                s.signal(sig)
                self.assertExit(s, 0)
                # Tasks are dropped where they stand: none runs its closing path.
                self.assertFalse([l for l in s.log_lines() if "stopping autosave of last sim" in l])
                self.assertFalse(port_open(8000))
