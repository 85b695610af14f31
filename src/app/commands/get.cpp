// cluster get: the object tree of a workload cluster with its conditions.
#include <ostream>

#include "commands/common.hpp"
#include "inspect/treeview.hpp"
#include "log/log.hpp"
#include "output/writer.hpp"

namespace brevik::commands {
namespace {

// The flags write into these fields, and the conditions text is handed to the facade as typed. The
// scope has to be completed before run uses its context, name and namespace.
struct GetOptions {
  std::shared_ptr<Factory> factory;
  ClusterScope scope;
  std::string showAllConditions;
  bool showDetails = false;
  bool showGroupMembers = false;
  bool showV1Beta1 = false;

  Result<void> complete(const std::vector<std::string>& args) {
    BREVIK_CHECK(scope.complete(*factory, args));
    return {};
  }

  // Prints a one-row summary and then the object tree. A failed description returns before
  // anything is printed, while a missing tree still counts as success.
  Result<void> run(std::ostream& out) {
    auto facade = BREVIK_TRY(factory->NewFacade(scope.ctx));
    auto result = BREVIK_TRY(facade->DescribeCluster({.ClusterName = scope.name,
                                                      .Namespace = scope.ns,
                                                      .ShowOtherConditions = showAllConditions,
                                                      .ShowDetails = showDetails,
                                                      .ShowGroupMembers = showGroupMembers,
                                                      .ShowV1Beta1 = showV1Beta1}));

    // The format is fixed to a table, as this command has no output flag. The seven headings must
    // stay in the same order as the values added below.
    auto summary = output::NewOutputWriterWithOptions(
        out, std::string(output::TableOutputType), {output::WithAutoStringify()},
        {"NAME", "NAMESPACE", "STATUS", "CONTROLPLANE", "WORKERS", "KUBERNETES",
         "KUBERNETESRELEASE"});
    // With no cluster information, or an empty name, no row is added, but the table is still
    // rendered.
    if (result.ClusterInfo && !result.ClusterInfo->Name.empty()) {
      const auto& r = *result.ClusterInfo;
      summary->AddRow(
          {r.Name, r.Namespace, r.Status, r.ControlPlaneCount, r.WorkerCount, r.K8sVersion, r.KR});
    }
    summary->Render();

    // Both parts are required even though only the object tree is drawn; if either is absent, the
    // message in the other branch is logged instead.
    if (result.Objs && result.Cluster) {
      // The heading goes to the log and the tree to the command's output, so redirecting the
      // output captures the tree without this line.
      log::Infof("\n\nDetails:\n\n");
      // Takes the time from the factory's clock, so a fake clock makes the rendered tree
      // repeatable.
      out << inspect::renderTreeView(*result.Objs, factory->Clock().now()) << std::flush;
    } else {
      log::V(1).Infof(
          "\n\n  Warning! Unable to get cluster ObjectTree/cluster objects, so detailed(tree) view "
          "of cluster resources is not available!!\n\n");
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<cli::Command> NewGetCmd(std::shared_ptr<Factory> factory) {
  auto o = std::make_shared<GetOptions>();
  o->factory = factory;
  auto c = newCommand("get CLUSTER_NAME", "Get details from a cluster", "", cli::ExactArgs(1));
  auto& f = c->flags();
  f.String(&o->scope.ns, "namespace", "n", "",
           "The namespace from which to get workload clusters. Assumes current context namespace "
           "if not specified.");
  f.String(&o->showAllConditions, "show-all-conditions", "", "",
           "List of comma separated kind or kind/name for which we should show all the object's "
           "conditions (all to show conditions for all the objects)");
  f.Bool(&o->showDetails, "show-details", "", false,
         "Show details of MachineInfrastructure and BootstrapConfig when ready condition is true "
         "or it has the Status, Severity and Reason of the machine's object");
  f.Bool(&o->showGroupMembers, "show-group-members", "", false,
         "Expand machine groups whose ready condition has the same Status, Severity and Reason");
  f.Bool(&o->showV1Beta1, "show-v1beta1", "", false,
         "Instruct tree to use V1Beta1 conditions. Only works with --show-all-conditions.");
  // Writes to the command's own output stream, not the factory's, so a caller that redirects the
  // command receives the summary and tree.
  c->run = [o](cli::Command& self, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(o->complete(args));
    return o->run(self.out());
  };
  return c;
}

}  // namespace brevik::commands
