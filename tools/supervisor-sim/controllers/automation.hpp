// The automation server's kubeconfig interface, served by the simulator on its HTTPS port:
//
//   GET
//   /selvom/v1alpha1/clusters/{name}/kubeconfig?full_name.supervisor_namespace=NS[&namespace=CNS]
//
// answers {"kubeconfig": "<standard base64 of a kubeconfig>"} for a cluster whose control plane
// is up, or the refusal the scenario configures for that cluster name (403, 404, 501 with
// {"message": ...}). The route requires an authenticated caller (the Simulator checks the client
// certificate or bearer token before the handler runs).
#pragma once

#include <functional>
#include <string>

#include "http.hpp"
#include "scenario/scenario.hpp"
#include "util/error.hpp"

namespace sim::controllers {

inline constexpr const char* kAutomationPrefix = "/selvom/v1alpha1/clusters/";

// Looks up the kubeconfig to hand out for cluster `name` in namespace `ns`: the YAML text, a
// NotFound error when the cluster does not exist, another error when it is not ready yet.
using KubeconfigLookup =
    std::function<brevik::Result<std::string>(const std::string& ns, const std::string& name)>;

HttpResponse automationKubeconfig(const HttpRequest& req, const scenario::Scenario& sc,
                                  const KubeconfigLookup& lookup);

}  // namespace sim::controllers
