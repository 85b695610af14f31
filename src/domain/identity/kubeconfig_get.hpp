// `kubeconfig get` as a use case: which way the kubeconfig of a workload cluster is made for the
// active context (the automation server's kubeconfig API, or built here from the cluster's
// identity records), the merge into the user's kubeconfig or the export file, and the line that
// says how to use it.
//
//   BREVIK_CHECK(identity::GetClusterKubeconfig(request, {.SeligaInfo = ..., .SeligaInfoAMBRA = ...}));
#pragma once

#include <functional>
#include <string>

#include "config/context.hpp"
#include "identity/kubeconfig.hpp"
#include "util/error.hpp"

namespace brevik::identity {

struct KubeconfigGetRequest {
  config::Context Context;  // the active context
  std::string ClusterName;
  std::string Namespace;  // resolved against the context (may stay empty in an org context)
  std::string SelvoNamespace;
  std::string ExportFile;  // the user's kubeconfig when empty
};

// Where the cluster's identity records come from (the facade, asked only when needed).
struct KubeconfigSources {
  std::function<Result<ClusterSeligaInfo>(const std::string& cluster, const std::string& ns)>
      SeligaInfo;
  std::function<Result<ClusterSeligaInfoForAMBRA>(const std::string& cluster,
                                                  const std::string& ns)>
      SeligaInfoAMBRA;
};

// "kubernetes" contexts: built from the cluster's identity records. "ambra-interface" contexts:
// the automation server's kubeconfig API; a server that predates that API gets the local build
// (not from an org context, and not with a workload-cluster namespace).
[[nodiscard]] Result<void> GetClusterKubeconfig(const KubeconfigGetRequest& request,
                                                const KubeconfigSources& sources);

}  // namespace brevik::identity
