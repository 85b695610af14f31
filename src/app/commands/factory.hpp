// What a command needs from the world, handed to the command tree when it is built: the active
// context, the makers of the facade and of Supervisor access clients, the clock of waits and the
// standard streams. The plug-in builds one StandardFactory per process; tests hand in a fake and
// run commands in process.
//
//   auto factory = std::make_shared<commands::StandardFactory>();
//   root.addCommand(commands::NewListCmd(factory));
//
// Every client a factory makes for one Supervisor shares one loaded kubeconfig: a command reads
// the file once however many clients it builds.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "access/client.hpp"
#include "config/context.hpp"
#include "facade/facade.hpp"
#include "kube/kubeconfig.hpp"
#include "util/error.hpp"
#include "wait/clock.hpp"

namespace brevik::bundle {
struct BundleDeps;
}  // namespace brevik::bundle

namespace brevik::commands {

// The kubeconfig path and kube context of the Supervisor the active context points at.
struct SupervisorTarget {
  std::string kubeconfig;
  std::string context;
};
// Fails when the context records no cluster options.
[[nodiscard]] Result<SupervisorTarget> supervisorTarget(const config::Context& ctx);

class Factory {
 public:
  virtual ~Factory() = default;

  // --log-file of the root command (bound to the flag); facades log there.
  std::string LogFile;

  // The active context of the CLI configuration.
  [[nodiscard]] virtual Result<config::Context> ActiveContext() = 0;
  // A fresh facade for the Supervisor the context points at.
  [[nodiscard]] virtual Result<std::unique_ptr<facade::BREVIKClient>> NewFacade(
      const config::Context& ctx) = 0;
  // An access client on that Supervisor, for the commands that read objects themselves.
  [[nodiscard]] virtual Result<std::shared_ptr<access::Client>> NewSupervisorAccess(
      const config::Context& ctx, access::Options options) = 0;

  virtual wait::Clock& Clock() = 0;
  virtual std::istream& In() = 0;
  virtual std::ostream& Out() = 0;
  virtual std::ostream& ErrOut() = 0;

  // The support bundler's world: the Supervisor client, the management-server sessions, the node
  // dialer, the archive, the clock and the interrupts of a run. The real ones unless replaced.
  [[nodiscard]] virtual bundle::BundleDeps SupportBundlerWorld();
};

// The plug-in's factory: the CLI configuration on disk, facades on the plug-in's configuration
// directory that log to `LogFile`, the standard access-client factory, the wall clock and the
// process's standard streams.
class StandardFactory : public Factory {
 public:
  [[nodiscard]] Result<config::Context> ActiveContext() override;
  [[nodiscard]] Result<std::unique_ptr<facade::BREVIKClient>> NewFacade(
      const config::Context& ctx) override;
  [[nodiscard]] Result<std::shared_ptr<access::Client>> NewSupervisorAccess(
      const config::Context& ctx, access::Options options) override;
  wait::Clock& Clock() override;
  std::istream& In() override;
  std::ostream& Out() override;
  std::ostream& ErrOut() override;

 private:
  // The loaded kubeconfig of one path, made on first use and kept for the process.
  std::shared_ptr<kube::KubeconfigSource> source(const std::string& path);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<kube::KubeconfigSource>> sources_;
};

}  // namespace brevik::commands
