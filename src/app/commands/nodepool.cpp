// cluster node-pool {list|set|delete}: the node pools (topology machine deployments) of a cluster.
#include "operations/nodepool.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "commands/common.hpp"
#include "kube/objects.hpp"
#include "log/log.hpp"
#include "output/writer.hpp"
#include "util/file.hpp"
#include "util/yamljson.hpp"

namespace brevik::commands {
namespace {

// Shared by list and set; delete spells out its own text, so a change here does not reach it.
constexpr const char* kNamespaceHelp = "The namespace the kubernetes cluster is found in.";

// One struct serves three commands, each with its own instance and binding just the members it
// needs: output for list, file and baseMachineDeployment for set, poolName for delete. The others
// stay empty.
struct NodePoolOptions {
  std::shared_ptr<Factory> factory;
  ClusterScope scope;
  std::string output;
  std::string file;
  std::string baseMachineDeployment;
  std::string poolName;

  // Must come before the run methods, which take the cluster name and context from the scope it
  // completes.
  Result<void> complete(const std::vector<std::string>& args) {
    BREVIK_CHECK(scope.complete(*factory, args));
    return {};
  }

  // Fetches the pools of one cluster and prints them in the format of --output.
  Result<void> runList(std::ostream& out) {
    auto facade = BREVIK_TRY(factory->NewFacade(scope.ctx));
    // The empty name means that no single pool is asked for.
    auto pools = BREVIK_TRY(facade->GetMachineDeployments(
        {.ClusterName = scope.name, .Name = "", .Namespace = scope.ns}));
    // The callback returns one row per pool, its cells in the order of the headings; a new column
    // needs a change in both places.
    printRows<Json>(out, output, pools,
                    {"NAME", "NAMESPACE", "PHASE", "REPLICAS", "READY", "UPDATED"},
                    [](const Json& p) -> std::vector<Json> {
                      kube::MachineDeployment md(p);
                      // A count missing from the object is shown as 0, so a pool whose status has
                      // not been filled in yet still gives a full row.
                      return {md.name(),
                              md.namespaceName(),
                              md.phase(),
                              md.replicas().value_or(0),
                              md.readyReplicas().value_or(0),
                              md.upToDateReplicas().value_or(0)};
                    });
    return {};
  }

  // The node-pool file as a YAML document.
  Result<Json> readPoolFile() const {
    // The error_code overload reports trouble through ec instead of throwing. A missing file is
    // tested first, by its type, because ec may be set for it too and it would then be reported as
    // an Io error instead of NotFound.
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
      return fail(fmt::format("unable to find file {}", file), ErrorKind::NotFound);
    }
    // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB, the most that is read into memory.
    constexpr size_t kMaxPoolFile = 64 << 20;
    // A directory can often be opened like a file and fails later, so it is turned away before the
    // read.
    if (ec || std::filesystem::is_directory(status)) {
      return fail(fmt::format("unable to read file {}", file), ErrorKind::Io);
    }
    // Of the reader's errors only the one about size is passed on with its own text; the rest
    // become one plain message with the path.
    auto data = readWholeFile(file, kMaxPoolFile);
    if (!data && data.error().is(kFileTooLarge))
      return fail(data.error().wrap("unable to read file"));
    if (!data) return fail(fmt::format("unable to read file {}", file), ErrorKind::Io);
    auto parsed = yaml::parse(*data);
    // The path is wrapped first and the general message second, so the general message is the
    // outermost one.
    if (!parsed) return fail(parsed.error().wrap(file).wrap("Could not parse file contents"));
    return parsed;
  }

  // Reads, decodes and checks the file before creating a facade, so a bad file fails without a
  // request to the cluster.
  Result<void> runSet() {
    Json document = BREVIK_TRY(readPoolFile());
    auto pool = operations::decodeNodePool(document);
    if (!pool) return fail(pool.error().wrap("Could not parse file contents"));
    // The name comes from the file, as set has no flag for it, and without one there is no pool to
    // address.
    if (pool->Name.empty()) return fail("node pool name is required", ErrorKind::Invalid);
    // Only the flag names the base; a key of that name in the file has no say.
    pool->BaseMachineDeployment = baseMachineDeployment;
    auto facade = BREVIK_TRY(factory->NewFacade(scope.ctx));
    BREVIK_CHECK(facade->SetMachineDeployment(
        {.ClusterName = scope.name, .Namespace = scope.ns, .Pool = *pool}));
    // Reached when the facade call succeeded, since BREVIK_CHECK returns early with its error.
    log::Infof("Cluster update for node pool '{}' completed successfully", pool->Name);
    return {};
  }

  // Reports the pool as being deleted once the request is accepted; there is no waiting here for
  // its machines to go.
  Result<void> runDelete() {
    auto facade = BREVIK_TRY(factory->NewFacade(scope.ctx));
    BREVIK_CHECK(facade->DeleteMachineDeployment(
        {.ClusterName = scope.name, .Name = poolName, .Namespace = scope.ns}));
    log::Infof("Node pool '{}' is being deleted", poolName);
    return {};
  }
};

}  // namespace

// Builds the group with three commands. Each closure shares ownership of its options object,
// because the flags point into that object and are filled in after this function has returned.
std::unique_ptr<cli::Command> NewNodePoolCmd(std::shared_ptr<Factory> factory) {
  auto group = newGroup("node-pool", "Cluster node-pool operations", "");

  auto lo = std::make_shared<NodePoolOptions>();

  lo->factory = factory;
  auto list = newCommand("list [CLUSTER_NAME]", "List node pools of a kubernetes cluster", "",
                         cli::ExactArgs(1));
  list->flags().String(&lo->scope.ns, "namespace", "n", "", kNamespaceHelp);
  list->flags().String(&lo->output, "output", "o", "", "Output format (yaml|json|table)");
  list->run = [lo](cli::Command& self, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(lo->complete(args));
    return lo->runList(self.out());
  };
  group->addCommand(std::move(list));

  auto so = std::make_shared<NodePoolOptions>();

  so->factory = factory;
  auto set = newCommand("set CLUSTER_NAME", "Set node pool for a kubernetes cluster", "",
                        cli::ExactArgs(1));
  // String returns the flag it has just added, which is how it can be marked as required in the
  // same statement.
  set->flags()
      .String(&so->file, "file", "f", "", "The file describing the node pool (required)")
      .required = true;
  // Unlike list, set gives --namespace no shorthand.
  set->flags().String(&so->scope.ns, "namespace", "", "", kNamespaceHelp);
  set->flags().String(&so->baseMachineDeployment, "base-machine-deployment", "", "",
                      "The machine deployment is used as a base for creating a new node pool");
  set->run = [so](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(so->complete(args));
    return so->runSet();
  };
  group->addCommand(std::move(set));

  // The odd spelling avoids do, which is a keyword.
  auto dO = std::make_shared<NodePoolOptions>();

  dO->factory = factory;
  auto del = newCommand("delete CLUSTER_NAME", "Delete a NodePool object of a kubernetes cluster",
                        "Delete a NodePool object of a kubernetes cluster", cli::ExactArgs(1));
  // Here -n is the pool's name; the namespace has no shorthand.
  del->flags().String(&dO->poolName, "name", "n", "", "Name of the NodePool object").required =
      true;
  del->flags().String(&dO->scope.ns, "namespace", "", "",
                      "The namespace the kubernetes cluster is found in");
  del->run = [dO](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(dO->complete(args));
    return dO->runDelete();
  };
  group->addCommand(std::move(del));
  return group;
}

}  // namespace brevik::commands
