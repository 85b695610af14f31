/*
 * Supplies what the cluster commands share: one process-wide options object, builders for commands
 * and groups, and the steps from the active context to a client. A command resolves its context
 * and namespace first; facadeFor then turns that context into a kubeconfig path and context name
 * and opens a client with them. NewClusterCommands gathers the finished command trees for the
 * plug-in to register.
 */
#include "cmd/common.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace brevik::cmd {

// The function-local static is built on first use and keeps its address until exit, so a flag can
// be bound to one of its fields and read later from elsewhere.
GlobalOptions& globalOptions() {
  static GlobalOptions options;
  return options;
}

// Returns a bare Error, so callers wrap it in fail() to match their own result type.
Error notBuilt(std::string_view operation) {
  return Error(fmt::format("operation {} is not built yet", text::quote(operation)),
               ErrorKind::Internal);
}

// The presence test comes before the path test because clusterOpts may be unset. Both cases give
// the same Invalid error, naming the context; the context name inside clusterOpts is passed on
// unchecked.
Result<SupervisorTarget> supervisorTarget(const config::Context& ctx) {
  if (!ctx.clusterOpts || ctx.clusterOpts->path.empty()) {
    return fail(
        fmt::format("context {} has no kubeconfig path for the Supervisor", text::quote(ctx.name)),
        ErrorKind::Invalid);
  }
  return SupervisorTarget{ctx.clusterOpts->path, ctx.clusterOpts->context};
}

// ns is the caller's own string, passed on by reference together with the loaded context, so
// commands hand in their option field directly.
Result<config::Context> activeContextWithNamespace(std::string& ns) {
  auto ctx = BREVIK_TRY(config::GetActiveContext());
  BREVIK_CHECK(config::validateAndSetNamespace(ctx, ns, config::KeepEmpty::No));
  return ctx;
}

// A context without a kubeconfig path fails here, before a client is created.
Result<std::unique_ptr<brevikctl::BREVIKClient>> facadeFor(const config::Context& ctx) {
  auto target = BREVIK_TRY(supervisorTarget(ctx));
  return brevikctl::createBREVIKClient(target.kubeconfig, target.context);
}

std::unique_ptr<cli::Command> newCommand(std::string use, std::string shortHelp,
                                         std::string longHelp, cli::ArgsFunc args) {
  auto c = std::make_unique<cli::Command>();
  c->use = std::move(use);
  c->shortHelp = std::move(shortHelp);
  c->longHelp = std::move(longHelp);
  c->args = std::move(args);
  c->silenceUsage = true;
  return c;
}

// Unlike newCommand it takes aliases and no argument check, and it sets no run function: the
// caller adds subcommands to it.
std::unique_ptr<cli::Command> newGroup(std::string use, std::string shortHelp, std::string longHelp,
                                       std::vector<std::string> aliases) {
  auto c = std::make_unique<cli::Command>();
  c->use = std::move(use);
  c->shortHelp = std::move(shortHelp);
  c->longHelp = std::move(longHelp);
  c->aliases = std::move(aliases);
  c->silenceUsage = true;
  return c;
}

// Built with push_back because unique_ptr can't be copied out of an initializer list. A new
// top-level command has to be added here to reach the plug-in.
std::vector<std::unique_ptr<cli::Command>> NewClusterCommands() {
  std::vector<std::unique_ptr<cli::Command>> out;
  out.push_back(NewCreateCmd());
  out.push_back(NewListCmd());
  out.push_back(NewDeleteCmd());
  out.push_back(NewUpgradeCmd());
  out.push_back(NewScaleCmd());
  out.push_back(NewMachineHealthCheckCmd());
  out.push_back(NewKubeconfigCmd());
  out.push_back(NewSupportBundlerCmd());
  out.push_back(NewGetCmd());
  out.push_back(NewAvailableUpgradesCmd());
  out.push_back(NewNodePoolCmd());
  out.push_back(NewRegisterPellarJWTAuthenticatorCmd());
  out.push_back(NewClassCmd());
  return out;
}

}  // namespace brevik::cmd
