/*
 * Provides the real SimInterfaceFactory. Each create call builds one connector set on the stored
 * executor and wraps it in a SimInterface whose start and stop forward to that set. Creating the
 * X-Plane client can fail, and the failure is logged; the FSUIPC path pairs the FSUIPC connector
 * with the ProSim link.
 */
#include "cirrolux/app/connectors.hpp"

#include "cirrolux/common/log.hpp"
#include "cirrolux/sim_connector/fsuipc_connector.hpp"
#include "cirrolux/sim_connector/prosim_connector.hpp"
#include "cirrolux/xplane/client.hpp"

namespace cirrolux::app {

namespace {

// Uses the same log target as the simulator manager.
const log::Logger kLog(kSimulatorTarget);

constexpr std::string_view kXplaneBaseUrl = "http://127.0.0.1:8086";

class XplaneInterface final : public SimInterface {
 public:
  explicit XplaneInterface(xplane::XPlaneClient client) : client_(std::move(client)) {}
  void start() override { client_.start(); }
  void stop() override { client_.stop(); }

 private:
  xplane::XPlaneClient client_;
};

// Always created, started and stopped together.
class FsuipcInterface final : public SimInterface {
 public:
  FsuipcInterface(std::shared_ptr<sim_connector::FsuipcConnector> fsuipc, sim_connector::ProsimConnector prosim)
      : fsuipc_(std::move(fsuipc)), prosim_(std::move(prosim)) {}
  // FSUIPC starts before ProSim; stop() below runs in the reverse order.
  void start() override {
    fsuipc_->start();
    prosim_.start();
  }
  void stop() override {
    prosim_.stop();
    fsuipc_->stop();
  }

 private:
  std::shared_ptr<sim_connector::FsuipcConnector> fsuipc_;
  sim_connector::ProsimConnector prosim_;
};

class ConnectorFactory final : public SimInterfaceFactory {
 public:
  explicit ConnectorFactory(Executor ex) : ex_(std::move(ex)) {}

  std::unique_ptr<SimInterface> create_xplane(std::shared_ptr<sim_data::SimData> sim_data,
                                              WatchSender<bool> connected) override {
    auto client = xplane::XPlaneClient::create(ex_, kXplaneBaseUrl, std::move(sim_data), std::move(connected));
    // On failure the reason is logged here and null is returned, which leaves the manager idle, as
    // SimulatorManager documents.
    if (!client) {
      kLog.error("could not create the X-Plane client ({})", client.error().text());
      return nullptr;
    }
    return std::make_unique<XplaneInterface>(std::move(client).value());
  }

  std::unique_ptr<SimInterface> create_fsuipc(std::shared_ptr<sim_data::SimData> sim_data,
                                              WatchSender<bool> connected) override {
    // Only the FSUIPC connector gets the connected flag. It receives sim_data before the next line
    // moves it into the ProSim link, so this order must stay.
    auto fsuipc = sim_connector::FsuipcConnector::create(sim_data, std::move(connected));
    sim_connector::ProsimConnector prosim(ex_, std::move(sim_data));
    // There is no failure path here: an interface is returned every time.
    return std::make_unique<FsuipcInterface>(std::move(fsuipc), std::move(prosim));
  }

 private:
  Executor ex_;
};

}  // namespace

std::unique_ptr<SimInterfaceFactory> make_connector_factory(Executor executor) {
  return std::make_unique<ConnectorFactory>(std::move(executor));
}

}  // namespace cirrolux::app
