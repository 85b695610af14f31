// DescribeCluster of the facade: the row, the Cluster and the object tree behind `get`.
#include "facade/facade.hpp"
#include "inspect/discovery.hpp"

namespace brevik::facade {

Result<DescribeClusterResult> Facade::DescribeCluster(
    const DescribeBREVIKClustersOptions& options) {
  std::string ns = options.Namespace;
  BREVIK_CHECK(SetNamespace(ns));
  auto rows = BREVIK_TRY(brevikClient_->ListBREVIKClusters(ns));
  DescribeClusterResult result;
  // The last entry of that name wins, should the listing hold several.
  for (auto& r : rows) {
    if (r.Name == options.ClusterName) result.ClusterInfo = std::move(r);
  }
  if (!result.ClusterInfo) return DescribeClusterResult{};
  auto described = BREVIK_TRY(brevikClient_->DescribeCluster(
      options.ClusterName, ns,
      inspect::DiscoverOptions{.ShowOtherConditions = options.ShowOtherConditions,
                               .Echo = options.ShowDetails,
                               .Grouping = options.ShowGroupMembers,
                               .V1Beta1 = options.ShowV1Beta1}));
  result.Objs = std::move(described.Objs);
  result.Cluster = std::move(described.Cluster);
  return result;
}

}  // namespace brevik::facade
