// cluster support-bundler create: one archive with the logs of every node of a cluster.
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "commands/common.hpp"
#include "commands/supportbundler/create.hpp"

namespace brevik::commands {
namespace {

// The command line's half of one run: the settings the flags write into and the configuration
// file.
struct SupportBundlerOptions {
  std::shared_ptr<Factory> factory;
  bundle::SettingsSources settings;
  std::string configFile;
};

// Applies the active context's namespace rule to --namespace when a context exists; without one
// (or when it cannot be read) nothing happens.
Result<void> preRun(SupportBundlerOptions& o) {
  auto ctx = o.factory->ActiveContext();
  if (!ctx) return {};
  return config::validateAndSetNamespace(*ctx, o.settings.flags.ClusterNamespace,
                                         config::KeepEmpty::No);
}

std::unique_ptr<cli::Command> newCreateCmd(std::shared_ptr<SupportBundlerOptions> o) {
  auto c = newCommand("create", "Create a Kubernetes cluster support bundle", "", cli::NoArgs());
  bundle::registerSettingFlags(c->flags(), o->settings.flags);
  c->flags().String(&o->configFile, "config", "", "", "Path to the YAML config file");
  c->run = [o](cli::Command& cmd, const std::vector<std::string>&) -> Result<void> {
    // The namespace flag already carries the context's namespace when the pre-run step filled
    // it in (as a default, below environment and file).
    bundle::SettingsSources sources = o->settings;
    sources.configFile = o->configFile;
    for (const auto& setting : bundle::settingsTable()) {
      const cli::Flag* flag = setting.hasFlag() ? cmd.flags().lookup(setting.key) : nullptr;
      if (flag != nullptr && flag->changed) sources.given.emplace(setting.key);
    }
    bundle::StdTerminal terminal;
    auto r =
        bundle::runCreate(sources, terminal, o->factory->Out(), o->factory->SupportBundlerWorld());
    if (!r && r.error().is(bundle::kExitAtOnce)) {
      o->factory->Out().flush();
      o->factory->ErrOut() << bundle::exitMessagePrefix(std::chrono::system_clock::now())
                           << r.error().message() << std::endl;
      std::exit(1);
    }
    return r;
  };
  return c;
}

}  // namespace

std::unique_ptr<cli::Command> NewSupportBundlerCmd(std::shared_ptr<Factory> factory) {
  auto o = std::make_shared<SupportBundlerOptions>();
  o->factory = factory;
  auto group = newGroup("support-bundler",
                        "Create and manage support bundles to collect diagnostics and logs for "
                        "Kubernetes clusters",
                        "");
  group->persistentPreRun = [o](cli::Command&, const std::vector<std::string>&) -> Result<void> {
    return preRun(*o);
  };
  group->addCommand(newCreateCmd(o));
  return group;
}

}  // namespace brevik::commands
