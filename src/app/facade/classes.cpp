// Cluster classes: the sorted list of `class list` and the class `class explain` reads.
#include "facade/facade.hpp"

namespace brevik::facade {

Result<std::vector<inspect::ClusterClassInfo>> Facade::GetClusterClasses(const std::string& ns,
                                                                            bool allNamespaces) {
  auto infos = BREVIK_TRY(lifecycleClient().ListClusterClasses(ns, allNamespaces));
  inspect::sortClusterClassInfos(infos);
  return infos;
}

Result<Json> Facade::GetClusterClass(const std::string& name, const std::string& ns) {
  return lifecycleClient().GetClusterClass(name, ns);
}

}  // namespace brevik::facade
