#pragma once
// The network side of the client (Beast stays in transport.cpp).
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/result.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/sim_data/sim_data.hpp"
#include "cirrolux/xplane/client.hpp"
#include "cirrolux/xplane/mapping.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace cirrolux::xplane {

// Looks one dataref up. A cancelled `token` cuts the request short (the
// caller tests the token afterwards).
Task<Result<std::uint64_t, XPlaneError>> get_dataref(BaseUrl base, std::string name, CancellationToken token,
                                                     Timing timing);

// One websocket session: subscribe to every id of `ids`, write updates until
// the peer closes, an error occurs or `token` is cancelled (success).
Task<Status<XPlaneError>> run_websocket_session(BaseUrl base, IdMap ids, std::shared_ptr<sim_data::SimData> sim,
                                                CancellationToken token, Timing timing);

}  // namespace cirrolux::xplane
