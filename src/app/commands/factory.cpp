/*
 * Supplies commands with the active context, Supervisor clients, the clock and the standard
 * streams. Both client makers first turn the context into a kubeconfig path and kube context, then
 * attach the cached kubeconfig source for that path, so they fail early on a context without one.
 */
#include "commands/factory.hpp"

#include <fmt/format.h>

#include <iostream>

#include "bundle/run.hpp"
#include "util/text.hpp"

namespace brevik::commands {

// An empty path fails just like missing cluster options. The kube context is passed on unchecked.
Result<SupervisorTarget> supervisorTarget(const config::Context& ctx) {
  if (!ctx.clusterOpts || ctx.clusterOpts->path.empty()) {
    return fail(
        fmt::format("context {} has no kubeconfig path for the Supervisor", text::quote(ctx.name)),
        ErrorKind::Invalid);
  }
  return SupervisorTarget{ctx.clusterOpts->path, ctx.clusterOpts->context};
}

Result<config::Context> StandardFactory::ActiveContext() {
  return config::GetActiveContext();
}

std::shared_ptr<kube::KubeconfigSource> StandardFactory::source(const std::string& path) {
  std::lock_guard lock(mu_);
  // Indexing inserts a null entry for a new path, which the next line fills under the same lock,
  // so concurrent callers share one source. The key is the exact text, so two spellings of one
  // file get two sources.
  auto& s = sources_[path];
  if (!s) s = std::make_shared<kube::KubeconfigSource>(path);
  return s;
}

Result<std::unique_ptr<facade::BREVIKClient>> StandardFactory::NewFacade(
    const config::Context& ctx) {
  auto target = BREVIK_TRY(supervisorTarget(ctx));
  auto configDir = BREVIK_TRY(config::getConfigDir());
  facade::FacadeOptions o;
  o.KubeConfigPath = target.kubeconfig;
  o.KubeContext = target.context;
  o.KubeConfig = source(target.kubeconfig);
  o.ConfigDir = configDir;
  // Copied when the facade is made, so the flag must have been parsed by then.
  o.LogOptions.LogFile = LogFile;
  // The stream and clock are passed as pointers and not owned by the facade.
  o.In = &In();
  o.Clock = &Clock();
  return facade::New(o);
}

Result<std::shared_ptr<access::Client>> StandardFactory::NewSupervisorAccess(
    const config::Context& ctx, access::Options options) {
  auto target = BREVIK_TRY(supervisorTarget(ctx));
  if (!target.kubeconfig.empty()) options.kubeconfig = source(target.kubeconfig);
  // A clock chosen by the caller wins; the factory's clock only fills a gap.
  if (options.clock == nullptr) options.clock = &Clock();
  return access::NewClient(target.kubeconfig, target.context, std::move(options));
}

wait::Clock& StandardFactory::Clock() {
  return wait::realClock();
}

std::istream& StandardFactory::In() {
  return std::cin;
}

std::ostream& StandardFactory::Out() {
  return std::cout;
}

std::ostream& StandardFactory::ErrOut() {
  return std::cerr;
}

bundle::BundleDeps Factory::SupportBundlerWorld() {
  return bundle::NewDefaultBundleDeps(bundle::NewSSHDialer());
}

}  // namespace brevik::commands
