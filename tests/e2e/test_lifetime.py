"""Start-up, the single-instance guard and the end of the program."""
import os
import signal
import time

from harness import ServerTest, wait_until


class SingleInstance(ServerTest):
    def test_second_instance_exits_with_status_1_and_the_first_runs_on(self):
        first = self.start_server(name="first")
        lock = os.path.join(self.home.runtime, "com.vortan.cirrolux-server.lock")
        wait_until(lambda: os.path.exists(lock), what="the lock file")
        time.sleep(0.3)
        second = self.start_server(name="second")
        self.assertExit(second, 1)
        self.assertTrue(first.alive(), "the first instance went away")
        first.signal(signal.SIGTERM)
        self.assertExit(first, 0)
        self.assertTrue(os.path.exists(lock), "the lock file is kept")

    def test_next_start_after_an_end_is_accepted(self):
        first = self.start_server(name="first")
        time.sleep(0.5)
        first.signal(signal.SIGTERM)
        self.assertExit(first, 0)
        again = self.start_server(name="again")
        time.sleep(0.5)
        self.assertTrue(again.alive(), again.output())
        again.signal(signal.SIGTERM)
        self.assertExit(again, 0)

    def test_without_a_runtime_dir_the_guard_uses_a_private_tmp_folder(self):
        env = {"XDG_RUNTIME_DIR": ""}
        first = self.start_server(env, name="first")
        time.sleep(0.5)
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
                time.sleep(0.5)
                self.assertTrue(s.alive(), s.output())
                s.signal(sig)
                self.assertExit(s, 0)
