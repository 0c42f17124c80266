#pragma once
// The real simulator interfaces: the X-Plane client at
// http://127.0.0.1:8086, and the FSUIPC connector with the ProSim link.
#include "cirrolux/app/simulator.hpp"
#include "cirrolux/common/runtime.hpp"

#include <memory>

namespace cirrolux::app {

std::unique_ptr<SimInterfaceFactory> make_connector_factory(Executor executor);

}  // namespace cirrolux::app
