// The automation server's client: asks the server for a finished workload-cluster kubeconfig.
// It speaks with the credentials and TLS settings of the active context's own kubeconfig, to the
// scheme and host of the context's endpoint.
//
//   auto client = BREVIK_TRY(pellar::NewClientFromContext(ctx));
//   auto kubeconfig = client.GetClusterKubeconfig("wc1", "ns1", "");
//   if (!kubeconfig && kubeconfig.error().is(pellar::kKubeconfigAPINotAvailable)) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/context.hpp"
#include "kube/transport.hpp"
#include "util/error.hpp"

namespace brevik::pellar {

// The server answered 404 or 501: it predates the kubeconfig API.
inline constexpr Sentinel kKubeconfigAPINotAvailable{"PELLAR kubeconfig API not available"};

// The reason phrase of an HTTP status ("Forbidden"); empty for codes without one.
std::string_view statusText(long code);

// The path and query of the kubeconfig request: the cluster name escaped as a path segment, the
// query keys sorted and their values escaped.
std::string kubeconfigRequestPath(std::string_view clusterName,
                                  std::string_view supervisorNamespace,
                                  std::string_view clusterNamespace);

// The decoded kubeconfig of a response, or the error for its status: 404 and 501 carry
// kKubeconfigAPINotAvailable; the message is the body's JSON "message" when non-empty, else the
// body's trimmed text.
[[nodiscard]] Result<std::string> decodeKubeconfigResponse(const kube::Response& response);

class Client {
 public:
  explicit Client(std::shared_ptr<kube::Transport> transport) : transport_(std::move(transport)) {}

  // The kubeconfig of the cluster (bytes as the server produced them). `clusterNamespace`, when
  // non-empty, scopes the kubeconfig to a namespace inside the workload cluster.
  [[nodiscard]] Result<std::string> GetClusterKubeconfig(std::string_view clusterName,
                                                         std::string_view supervisorNamespace,
                                                         std::string_view clusterNamespace);

 private:
  std::shared_ptr<kube::Transport> transport_;
};

// The client for an "ambra-interface" context: its kubeconfig file and kube context give the
// credentials and TLS settings, its endpoint the base address; requests time out after 30 s.
[[nodiscard]] Result<Client> NewClientFromContext(const config::Context& ctx);

}  // namespace brevik::pellar
