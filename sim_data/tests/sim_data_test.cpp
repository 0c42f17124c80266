// The simulator-data model: the snapshot's record order, reset, and the
// guarded writes of a connector that is being stopped.
#include "cirrolux/sim_data/sim_data.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

using namespace cirrolux;
using namespace cirrolux::sim_data;

namespace {

// Stands in for the device link's wire record.
struct Record {
  // Holds the whole slot value, so each snapshot record can be compared on value, flags and valid
  // at once.
  SimValue slot;
  static Record from(const SimValue& v) { return Record{v}; }
};

// Reads each slot with its own get, taking the lock once per slot, to compare the whole model
// before and after a refused write.
std::array<SimValue, kSlotCount> slots(const SimData& sim) {
  std::array<SimValue, kSlotCount> out;
  for (std::size_t i = 0; i < kSlotCount; ++i) out[i] = sim.get(static_cast<SimSlot>(i));
  return out;
}

}  // namespace

TEST(SimDataSnapshot, RecordOrderPutsBaroSettingAtNineAndBatteryAtTen) {
  auto sim = SimData::create();
  for (std::uint8_t s = 0; s < kSlotCount; ++s)
    sim->set(static_cast<SimSlot>(s), SimValue{.value = static_cast<float>(s) + 0.5f, .flags = s, .valid = true});
  std::array<Record, kRecordCount> r{};
  sim->snapshot(r.data());
  // Slot 10, PressureAltitude, appears in no record of a frame.
  const int expected_slot[kRecordCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 14, 9, 11, 12, 13};
  for (std::size_t i = 0; i < kRecordCount; ++i) {
    EXPECT_EQ(r[i].slot.value, expected_slot[i] + 0.5f) << "record " << i;
    EXPECT_EQ(r[i].slot.flags, expected_slot[i]) << "record " << i;
    EXPECT_TRUE(r[i].slot.valid);
  }
}

TEST(SimDataSnapshot, ResetClearsValidButKeepsValuesAndBaroSetting) {
  auto sim = SimData::create();
  sim->set(SimSlot::Heading, {12.0f, 0, true});
  sim->set(SimSlot::BaroSetting, {1013.25f, 0, true});
  sim->set_prosim_connected(true);
  sim->reset();
  std::array<Record, kRecordCount> r{};
  sim->snapshot(r.data());
  // Reset keeps Heading's value 12 and clears only valid, so the record equals a default value
  // that holds 12.
  EXPECT_EQ(r[0].slot, (SimValue{.value = 12.0f}));
  // BaroSetting is slot 14, beyond PressureAltitude's 10, so reset leaves it valid.
  EXPECT_EQ(r[9].slot, (SimValue{.value = 1013.25f, .valid = true}));
  // Reset touches the connection flag neither way.
  EXPECT_TRUE(sim->prosim_connected());
}

TEST(SimDataUpdate, AThrowingChangeLeavesTheSlotAndTheLockUsable) {
  auto sim = SimData::create();
  sim->set(SimSlot::Mach, {0.5f, 2, true});
  // Writes into the copy before throwing, so the slot still holds 0.5 only because update_locked
  // stores the copy back after change returns.
  auto half_done = [](SimValue& v) {
    v.value = 9.0f;
    throw std::runtime_error("half done");
  };
  const CancellationToken token;
  EXPECT_THROW(sim->update(SimSlot::Mach, half_done), std::runtime_error);
  // The second locking call also shows that the first throw released the mutex through the
  // lock_guard.
  EXPECT_THROW(sim->guarded(token).update(SimSlot::Mach, half_done), std::runtime_error);
  EXPECT_EQ(sim->get(SimSlot::Mach), (SimValue{.value = 0.5f, .flags = 2, .valid = true}));
}

// Each form of the connectors' writes, with what it leaves in the model.
struct GuardedCase {
  const char* what;
  std::function<bool(GuardedWriter&)> write;
  std::function<bool(const SimData&)> landed;
};

class GuardedWrites : public ::testing::TestWithParam<GuardedCase> {};

// The token outlives the first block, so the second half runs with the same token after it is
// cancelled.
TEST_P(GuardedWrites, LandWhileTheTokenLivesAndNeverAfterItIsCancelled) {
  const auto& c = GetParam();
  CancellationToken token;
  {
    auto sim = SimData::create();
    sim->set(SimSlot::Heading, {1.0f, 0, true});
    auto w = sim->guarded(token);
    EXPECT_TRUE(c.write(w));
    EXPECT_TRUE(c.landed(*sim));
  }
  auto sim = SimData::create();
  sim->set(SimSlot::Heading, {1.0f, 0, true});
  const auto before = slots(*sim);
  auto w = sim->guarded(token);
  // Cancels after the writer exists: the token is tested at each write, not when guarded() is
  // called.
  token.cancel();
  EXPECT_FALSE(c.write(w));
  // Heading was valid beforehand, so a reset that landed would show here.
  EXPECT_EQ(slots(*sim), before);
  // The flag starts false, so a set_prosim_connected(true) that landed would flip it.
  EXPECT_FALSE(sim->prosim_connected());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, GuardedWrites,
    ::testing::Values(
        GuardedCase{"set",
                    [](GuardedWriter& w) {
                      return w.set(SimSlot::Bank, {3.0f, 0, true});
                    },
                    [](const SimData& s) { return s.get(SimSlot::Bank) == SimValue{.value = 3.0f, .valid = true}; }},
        GuardedCase{"update",
                    [](GuardedWriter& w) { return w.update(SimSlot::Heading, [](SimValue& v) { v.flags = 7; }); },
                    [](const SimData& s) {
                      // Update keeps the value and valid from the preset and changes only the
                      // flags.
                      return s.get(SimSlot::Heading) == SimValue{.value = 1.0f, .flags = 7, .valid = true};
                    }},
        GuardedCase{"reset", [](GuardedWriter& w) { return w.reset(); },
                    [](const SimData& s) { return s.get(SimSlot::Heading) == SimValue{.value = 1.0f}; }},
        GuardedCase{"prosim_connected", [](GuardedWriter& w) { return w.set_prosim_connected(true); },
                    [](const SimData& s) { return s.prosim_connected(); }}),
    [](const auto& info) { return std::string(info.param.what); });

// A stop cancels the token, then clears the model; a connector writing on
// another thread at that moment must not land a write after the clearing.
TEST(GuardedWrites, NothingLandsAfterTheStopsClearing) {
  // Many rounds so the stop falls at different points of the writer's loop.
  for (int round = 0; round < 200; ++round) {
    auto sim = SimData::create();
    CancellationToken token;
    std::atomic<bool> started{false};
    std::thread connector([&] {
      auto w = sim->guarded(token);
      for (float v = 0.0f;; v += 1.0f) {
        // The loop ends only when a write is refused, which proves the token is seen as cancelled.
        if (!w.set(SimSlot::Pitch, {v, 0, true})) return;
        // Set after the first write lands, so the stop below happens while the writer is running.
        started = true;
      }
    });
    while (!started) std::this_thread::yield();
    // Same order as a real stop: cancel first, then clear.
    token.cancel();
    sim->reset();
    // Read before the join, while the writer thread may still be trying to write.
    const SimValue cleared = sim->get(SimSlot::Pitch);
    connector.join();
    ASSERT_FALSE(cleared.valid) << "round " << round;
    // After the join Pitch must still match what reset left; any write that landed after the reset
    // would have set valid true and changed the value.
    ASSERT_EQ(sim->get(SimSlot::Pitch), cleared) << "round " << round;
  }
}
