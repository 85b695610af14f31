// Cluster classes: the sorted list of `class list` and the class `class explain` reads.
#include "brevikctl/brevikctl.hpp"

namespace brevik::brevikctl {

Result<std::vector<inspect::ClusterClassInfo>> brevikctl::GetClusterClasses(const std::string& ns,
                                                                            bool allNamespaces) {
  auto infos = BREVIK_TRY(lifecycleClient().ListClusterClasses(ns, allNamespaces));
  inspect::sortClusterClassInfos(infos);
  return infos;
}

Result<Json> brevikctl::GetClusterClass(const std::string& name, const std::string& ns) {
  return lifecycleClient().GetClusterClass(name, ns);
}

}  // namespace brevik::brevikctl
