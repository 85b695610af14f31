// The describe operation of the lifecycle client: one Cluster and its object tree.
#include "operations/brevikclient.hpp"
#include "inspect/discovery.hpp"

namespace brevik::operations {

// Resolves the cluster client, fetches the Cluster record and then builds its object tree through
// the same client; a failed lookup returns before discovery starts.
Result<DescribedCluster> BrevikClient::DescribeCluster(
    const std::string& name, const std::string& ns, const inspect::DiscoverOptions& options) const {
  auto access = BREVIK_TRY_WRAP(getClusterClient(),
                                "unable to get cluster client while listing kubernetes clusters");
  // The call can succeed and still hold a null client, so this check must come before the
  // dereferences below.
  if (!access) {
    return fail(
        "unable to get cluster client while listing kubernetes clusters and return nil cluster "
        "client");
  }
  auto cluster = BREVIK_TRY(GetClusterByNameWithClient(access.get(), name, ns));
  inspect::AccessObjectSource source(*access);
  auto tree = BREVIK_TRY(inspect::Discovery(source, ns, name, options));
  return DescribedCluster{.Objs = std::move(tree), .Cluster = std::move(cluster)};
}

}  // namespace brevik::operations
