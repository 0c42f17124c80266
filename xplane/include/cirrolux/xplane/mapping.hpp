#pragma once
// Turns one value update of the websocket into writes of the simulator data.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/sim_data/sim_data.hpp"
#include "cirrolux/xplane/json_value.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cirrolux::xplane {

// Dataref id to the name it was looked up for.
using IdMap = std::map<std::uint64_t, std::string>;

// Dataref id to the value an update carries for it.
using UpdateValues = std::unordered_map<std::uint64_t, JsonValue>;

// X-Plane sends only the values that changed since its last update, so the
// heading (psi plus magnetic variation) is computed from the latest of each
// received in the session. Lives as long as one session.
struct SessionValues {
  std::optional<float> psi;
  std::optional<float> magnetic_variation;
};

// Keys that are not unsigned decimal numbers (an optional '+', digits, at
// most 2^64 - 1) are skipped; of keys that name the same id the later wins.
UpdateValues collect_update_values(JsonObject data);

// Conversions of a dataref value; nothing when the value does not convert.
std::optional<float> json_to_f32(const JsonValue& v);
std::optional<std::int32_t> json_to_i32(const JsonValue& v);
std::optional<std::vector<std::int32_t>> json_to_i32_list(const JsonValue& v);

std::optional<float> dataref_f32_by_name(const IdMap& ids, const UpdateValues& values, std::string_view name);
std::optional<std::int32_t> dataref_i32_by_name(const IdMap& ids, const UpdateValues& values, std::string_view name);

// Writes the update slot by slot in the fixed order, each write tested
// against `guard` in one step with it. Returns false once the guard was
// found cancelled (the rest of the update is then not written).
bool apply_dataref_update(sim_data::SimData& sim, const IdMap& ids, const UpdateValues& values, SessionValues& session,
                          const CancellationToken& guard);

}  // namespace cirrolux::xplane
