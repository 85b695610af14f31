// cluster list: the workload clusters of a namespace, or of all namespaces.
#include <ostream>

#include "commands/common.hpp"
#include "facade/facade.hpp"
#include "output/writer.hpp"

namespace brevik::commands {
namespace {

// Flag values and the resolved context of one list call. complete must come before run, since the
// facade is built from that context.
struct ListOptions {
  std::shared_ptr<Factory> factory;
  std::string ns;
  bool allNamespaces = false;
  std::string output;

  config::Context ctx;

  Result<void> complete() {
    ctx = BREVIK_TRY(factory->ActiveContext());
    // With --all-namespaces an empty namespace is allowed to stay empty; otherwise KeepEmpty::No
    // is requested, so that the context's namespace can stand in for a missing flag.
    BREVIK_CHECK(config::validateAndSetNamespace(
        ctx, ns, allNamespaces ? config::KeepEmpty::Yes : config::KeepEmpty::No));
    return {};
  }

  Result<void> run(std::ostream& out) {
    auto facade = BREVIK_TRY(factory->NewFacade(ctx));
    // The empty name asks for no particular cluster. The namespace is sent along even when all
    // namespaces are wanted, with AllNamespaces telling the facade which case applies.
    auto rows = BREVIK_TRY(
        facade->GetClusters({.ClusterName = "", .Namespace = ns, .AllNamespaces = allNamespaces}));
    // Passes the format text on as given, including the empty default, so the choice of format is
    // left to printRows.
    printRows<lifecycle::ClusterInfo>(
        out, output, rows,
        {"NAME", "NAMESPACE", "STATUS", "CONTROLPLANE", "WORKERS", "KUBERNETES",
         "KUBERNETESRELEASE"},
        [](const lifecycle::ClusterInfo& r) -> std::vector<Json> {
          // Seven values for seven headings, matched by position: the fourth, ControlPlaneCount,
          // lands under CONTROLPLANE. A new column needs a change in both lists.
          return {r.Name,        r.Namespace,  r.Status, r.ControlPlaneCount,
                  r.WorkerCount, r.K8sVersion, r.KR};
        });
    return {};
  }
};

}  // namespace

std::unique_ptr<cli::Command> NewListCmd(std::shared_ptr<Factory> factory) {
  auto o = std::make_shared<ListOptions>();
  o->factory = factory;
  auto c = newCommand("list", "List clusters", "", cli::ArbitraryArgs());
  auto& f = c->flags();
  f.String(&o->ns, "namespace", "n", "",
           "The namespace from which to list workload clusters. Assumes current context namespace "
           "if not specified.");
  f.Bool(&o->allNamespaces, "all-namespaces", "A", false,
         "If present, list the cluster(s) across all namespaces. Namespace in current context is "
         "ignored even if specified with --namespace.");
  f.String(&o->output, "output", "o", "", "Output format (yaml|json|table)");
  // The shared options object stays alive through this capture. A failed complete returns before
  // any request is made or row printed.
  c->run = [o](cli::Command& self, const std::vector<std::string>&) -> Result<void> {
    BREVIK_CHECK(o->complete());
    return o->run(self.out());
  };
  return c;
}

}  // namespace brevik::commands
