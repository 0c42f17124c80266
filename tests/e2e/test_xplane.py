"""Values from a fake X-Plane web API reach a device's frames."""
import signal

from fakes import (REC_BANK, REC_BATTERY, REC_HEADING, REC_IAS, REC_PITCH, XPLANE_DATAREFS, FakeDevice,
                   FakeXPlane)
from harness import ServerTest, wait_until


class XPlane(ServerTest):
    def test_xplane_values_reach_the_device(self):
        xp = FakeXPlane()
        self.addCleanup(xp.close)
        xp.set_values(indicated_airspeed=120, theta=10.0, phi=10.0, psi=90.0, magnetic_variation=5.0,
                      battery_on=1)
        self.home.write_settings('{"startup_sim": "xplane-native", "discover_on_startup": "on"}')
        s = self.start_server()
        s.wait_for_log("cirroluxserver::application::simulator", "starting xplane", timeout=20)
        s.wait_for_log("vortan_xplane_simple", "connected to xplane", timeout=20)
        self.assertEqual(xp.lookups[:13], XPLANE_DATAREFS)
        wait_until(lambda: xp.subscriptions, what="the subscription")
        ids = sorted(d["id"] for d in xp.subscriptions[0]["params"]["datarefs"])
        self.assertEqual(ids, sorted(xp.ids.values()))

        dev = FakeDevice("127.0.0.3")
        self.addCleanup(dev.close)
        dev.connect(timeout=20)
        dev.identify()
        f = dev.wait_frame(lambda f: f.valid(REC_IAS) and f.valid(REC_PITCH))
        self.assertIsNotNone(f, "X-Plane values never reached the device")
        self.assertEqual(f.value(REC_IAS), 120.0)
        self.assertAlmostEqual(f.value(REC_PITCH), 10.0, places=4)
        self.assertAlmostEqual(f.value(REC_BANK), -10.0, places=4)
        self.assertAlmostEqual(f.value(REC_HEADING), 95.0, places=4)
        self.assertEqual((f.value(REC_BATTERY), f.valid(REC_BATTERY)), (1.0, True))

        # A later update reaches the next frames.
        xp.set_values(indicated_airspeed=140)
        self.assertIsNotNone(dev.wait_frame(lambda f: f.value(REC_IAS) == 140.0), "the update never arrived")
        s.signal(signal.SIGTERM)
        self.assertExit(s, 0)
