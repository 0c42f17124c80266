"""The dashboard on 127.0.0.1:8000 and the files its actions write."""
import os
import signal

from harness import ServerTest, http_get, http_post_form, port_open, wait_until

DEFAULT_SETTINGS = ('{\n  "startup_sim": "last",\n  "discover_on_startup": "on",\n'
                    '  "minimize_window_on_startup": "off"\n}')


class Dashboard(ServerTest):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        wait_until(lambda: port_open(8000), timeout=20, what="the dashboard")

    def settings_file(self):
        return os.path.join(self.home.data_dir, "settings.json")

    def wait_for_file(self, name, content):
        path = os.path.join(self.home.data_dir, name)

        def holds():
            try:
                with open(path) as f:
                    return f.read() == content
            except FileNotFoundError:
                return False
        wait_until(holds, what=f"{name} holding {content!r}")

    def test_pages_answer_and_nothing_is_written_at_start(self):
        for path in ("/", "/settings", "/log"):
            status, headers, body = http_get(path)
            self.assertEqual(status, 200, path)
            self.assertIn(b"Cirrolux", body, path)
        status, headers, body = http_get("/assets/card.png")
        self.assertEqual((status, headers.get("content-type")), (200, "image/png"))
        self.assertTrue(body.startswith(b"\x89PNG"))
        self.assertFalse(os.path.exists(self.settings_file()))
        self.server.wait_for_log("cirroluxserver::web_ui", "running server on http://127.0.0.1:8000")

    def test_settings_actions_write_settings_json(self):
        status, _, _ = http_post_form("/settings/start-minimized/on")
        self.assertEqual(status, 200)
        self.wait_for_file("settings.json", DEFAULT_SETTINGS.replace('"minimize_window_on_startup": "off"',
                                                                      '"minimize_window_on_startup": "on"'))
        status, headers, _ = http_post_form("/settings", "startup_sim=disabled&discover_on_startup=on")
        self.assertEqual((status, headers.get("location")), (303, "/"))
        self.wait_for_file("settings.json", '{\n  "startup_sim": "disabled",\n  "discover_on_startup": "on",\n'
                                            '  "minimize_window_on_startup": "off"\n}')
        # A refused form changes nothing.
        status, _, body = http_post_form("/settings", "startup_sim=bogus")
        self.assertEqual(status, 422)
        self.assertTrue(body.startswith(b"Failed to deserialize form body"))
        status, _, _ = http_post_form("/discovery/stop")
        self.assertEqual(status, 200)
        self.wait_for_file("settings.json", '{\n  "startup_sim": "disabled",\n  "discover_on_startup": "off",\n'
                                            '  "minimize_window_on_startup": "off"\n}')

    def test_choosing_a_simulator_writes_last_sim_json(self):
        status, _, _ = http_post_form("/simulator", "sim=xplane-native")
        self.assertEqual(status, 200)
        self.wait_for_file("last_sim.json", '"xplane-native"')
        self.server.wait_for_log("cirroluxserver::web_ui::app", "setting sim to xplane-native (Some(XplaneNative))")
        status, _, _ = http_post_form("/simulator", "sim=none")
        self.assertEqual(status, 200)
        self.server.wait_for_log("cirroluxserver::web_ui::app", "setting sim to none (None)")
        self.assertEqual(self.home.read_file("last_sim.json"), '"xplane-native"')

        # The next start (startup_sim "last" by default) picks it up again.
        self.server.signal(signal.SIGTERM)
        self.assertExit(self.server, 0)
        again = self.start_server(name="again")
        again.wait_for_log("cirroluxserver::application::simulator", "selected sim from last session XplaneNative",
                           timeout=20)
        again.wait_for_log("cirroluxserver::application::simulator", "starting xplane")

    def test_settings_survive_a_restart(self):
        http_post_form("/settings", "startup_sim=disabled")
        self.wait_for_file("settings.json", '{\n  "startup_sim": "disabled",\n  "discover_on_startup": "off",\n'
                                            '  "minimize_window_on_startup": "off"\n}')
        self.server.signal(signal.SIGTERM)
        self.assertExit(self.server, 0)
        again = self.start_server(name="again")
        again.wait_for_log("cirroluxserver", "config: Settings { startup_sim: None, discover_on_startup: false, "
                                             "minimize_window_on_startup: false }", timeout=20)
