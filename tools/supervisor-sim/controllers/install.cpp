// Entry point of the controllers engine: loads the scenario (or the built-in healthy default),
// starts the engine on the Supervisor's store and registers the automation server's kubeconfig
// route.
#include <mutex>
#include <vector>

#include "controllers/automation.hpp"
#include "controllers/engine.hpp"
#include "simulator.hpp"

namespace sim {

namespace {

class SimulatorHost : public controllers::Host {
 public:
  explicit SimulatorHost(Simulator& sim) : sim_(sim) {}
  ObjectStore& supervisor() override { return sim_.supervisor().store(); }
  Scheduler& scheduler() override { return sim_.scheduler(); }
  std::shared_ptr<ApiServer> startWorkload(const std::string& ns, const std::string& name,
                                           VersionInfo version) override {
    auto server = sim_.addApiServer(workloadPrefix(ns, name), std::move(version));
    return server;
  }
  void stopWorkload(const std::string& ns, const std::string& name) override {
    sim_.removeApiServer(workloadPrefix(ns, name));
  }
  Result<std::string> workloadKubeconfig(const std::string& ns, const std::string& name,
                                         bool token) override {
    return sim_.kubeconfig(workloadPrefix(ns, name), name,
                           token ? Credential::Token : Credential::ClientCertificate);
  }

 private:
  Simulator& sim_;
};

struct Installed {
  std::unique_ptr<SimulatorHost> host;
  std::unique_ptr<controllers::Engine> engine;
};

// Engines live as long as the process: the simulator ends with _Exit, and in-process users
// (tests) keep their Simulator alive until the end of the test binary.
std::vector<Installed>& installed() {
  static auto* all = new std::vector<Installed>();
  return *all;
}
std::mutex installedMu;

}  // namespace

brevik::Result<void> installControllers(Simulator& sim) {
  scenario::Scenario sc = scenario::defaultScenario();
  if (!sim.options().scenario.empty()) sc = BREVIK_TRY(scenario::load(sim.options().scenario));
  auto host = std::make_unique<SimulatorHost>(sim);
  auto engine = std::make_unique<controllers::Engine>(*host, std::move(sc));
  engine->start();
  controllers::Engine* e = engine.get();
  sim.addRoute(
      "GET", controllers::kAutomationPrefix,
      [&sim, e](const HttpRequest& req) {
        return controllers::automationKubeconfig(
            req, e->scenario(), [&sim, e](const std::string& ns, const std::string& name) {
              return e->workloadKubeconfig(ns, name);
            });
      },
      RouteAuth::Required);
  std::lock_guard lock(installedMu);
  installed().push_back({std::move(host), std::move(engine)});
  return {};
}

}  // namespace sim
