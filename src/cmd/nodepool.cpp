// cluster node-pool {list|set|delete}: the node pools (topology machine deployments) of a cluster.
#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "cmd/common.hpp"
#include "util/yamljson.hpp"

namespace brevik::cmd {
namespace {

constexpr const char* kNamespaceHelp = "The namespace the kubernetes cluster is found in.";

struct NodePoolOptions {
  std::string clusterName;
  std::string ns;
  std::string output;
  std::string file;
  std::string baseMachineDeployment;
  std::string poolName;

  config::Context ctx;

  Result<void> complete(const std::vector<std::string>& args) {
    clusterName = args.at(0);
    ctx = BREVIK_TRY(activeContextWithNamespace(ns));
    return {};
  }

  Result<void> runList(std::ostream&) {
    // Facade: machine-deployment query with cluster name, empty pool name, namespace; "json" and
    // "yaml" through the object writer, otherwise rows NAME, NAMESPACE, PHASE, REPLICAS, READY,
    // UPDATED (0 for absent counts).
    return fail(notBuilt("node-pool list"));
  }

  // The node-pool file as a YAML document.
  Result<Json> readPoolFile() const {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      if (errno == ENOENT)
        return fail(fmt::format("unable to find file {}", file), ErrorKind::NotFound);
      return fail(fmt::format("unable to read file {}", file), ErrorKind::Io);
    }
    std::ostringstream data;
    data << in.rdbuf();
    if (in.bad()) return fail(fmt::format("unable to read file {}", file), ErrorKind::Io);
    return BREVIK_TRY_WRAP(yaml::parse(data.str()), "Could not parse file contents");
  }

  Result<void> runSet() {
    Json pool = BREVIK_TRY(readPoolFile());
    (void)pool;
    // Facade: decode into the node-pool record, set its base machine deployment, upsert the
    // machine deployment; on success log "Cluster update for node pool '%s' completed
    // successfully".
    return fail(notBuilt("node-pool set"));
  }

  Result<void> runDelete() {
    // Facade: machine-deployment deletion with cluster name, pool name, namespace; on success log
    // "Node pool '%s' is being deleted".
    return fail(notBuilt("node-pool delete"));
  }
};

}  // namespace

std::unique_ptr<cli::Command> NewNodePoolCmd() {
  auto group = newGroup("node-pool", "Cluster node-pool operations", "");

  auto lo = std::make_shared<NodePoolOptions>();
  auto list = newCommand("list [CLUSTER_NAME]", "List node pools of a kubernetes cluster", "",
                         cli::ExactArgs(1));
  list->flags().String(&lo->ns, "namespace", "n", "", kNamespaceHelp);
  list->flags().String(&lo->output, "output", "o", "", "Output format (yaml|json|table)");
  list->run = [lo](cli::Command& self, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(lo->complete(args));
    return lo->runList(self.out());
  };
  group->addCommand(std::move(list));

  auto so = std::make_shared<NodePoolOptions>();
  auto set = newCommand("set CLUSTER_NAME", "Set node pool for a kubernetes cluster", "",
                        cli::ExactArgs(1));
  set->flags()
      .String(&so->file, "file", "f", "", "The file describing the node pool (required)")
      .required = true;
  set->flags().String(&so->ns, "namespace", "", "", kNamespaceHelp);
  set->flags().String(&so->baseMachineDeployment, "base-machine-deployment", "", "",
                      "The machine deployment is used as a base for creating a new node pool");
  set->run = [so](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(so->complete(args));
    return so->runSet();
  };
  group->addCommand(std::move(set));

  auto dO = std::make_shared<NodePoolOptions>();
  auto del = newCommand("delete CLUSTER_NAME", "Delete a NodePool object of a kubernetes cluster",
                        "Delete a NodePool object of a kubernetes cluster", cli::ExactArgs(1));
  // Here -n is the pool's name; the namespace has no shorthand.
  del->flags().String(&dO->poolName, "name", "n", "", "Name of the NodePool object").required =
      true;
  del->flags().String(&dO->ns, "namespace", "", "",
                      "The namespace the kubernetes cluster is found in");
  del->run = [dO](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
    BREVIK_CHECK(dO->complete(args));
    return dO->runDelete();
  };
  group->addCommand(std::move(del));
  return group;
}

}  // namespace brevik::cmd
