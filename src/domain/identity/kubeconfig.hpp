// Workload-cluster kubeconfigs that log in through the platform's identity provider instead of
// the cluster's administrator certificate. The user entry of such a kubeconfig is an exec
// credential plug-in: the host CLI's login command, given as an argument list (never a shell
// line), obtains a token for the cluster when kubectl needs one.
//
//   auto doc = BREVIK_TRY(identity::GetNimbraSeligaKubeconfig(entry, info, "wc1", "ns1", "wc1",
//                                                             fqdn, {}));
//   BREVIK_CHECK(identity::MergeKubeConfigWithoutSwitchContext(doc.dump(), exportFile));
//
// Two builders exist: one for a Supervisor reached directly ("kubernetes" contexts) and one for a
// Supervisor reached through the automation server ("ambra-interface" contexts).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.hpp"
#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::identity {

// The Supervisor's identity-provider information: the data of the ConfigMap "seliga-info" in
// "kube-public". JSON keys: cluster_name, issuer, issuer_ca_bundle_data, concierge_endpoint
// (left out when empty). The CA bundle is already base64 and passed on verbatim.
struct SeligaInfo {
  std::string ClusterName;
  std::string Issuer;
  std::string IssuerCABundleData;
  std::string ConciergeEndpoint;
};
void to_json(Json& j, const SeligaInfo& info);
// Only text values are accepted; unknown keys are ignored.
void from_json(const Json& j, SeligaInfo& info);

// The identity record of a workload cluster behind a "kubernetes" context.
struct ClusterSeligaInfo {
  std::string ClusterName;
  std::string ClusterNamespace;
  // The cluster entry of the workload cluster's administrator kubeconfig ("server",
  // "certificate-authority-data", ...), as written there.
  Json ClusterInfo;
  std::optional<std::string> ClusterAudience;
  identity::SeligaInfo SeligaInfo;
  std::vector<std::string> FqdnList;
};

// The identity record of a workload cluster behind an "ambra-interface" context.
struct ClusterSeligaInfoForAMBRA {
  Json ClusterInfo;
  Json CapiCluster;  // the Cluster API Cluster object
  std::vector<std::string> FqdnList;
};

// What the local build for an "ambra-interface" context takes from the active context.
struct AMBRAInformation {
  std::string PellarTenantName;
  std::string PellarFqdn;                // scheme and host of the context's endpoint
  std::string CertificateAuthorityData;  // bytes (PEM) of the context's kubeconfig cluster entry
  std::string Namespace;
  // The context's kubeconfig cluster entry skips TLS verification.
  bool InsecureSkipTLSVerify = false;
};

// Options of GetNimbraSeligaKubeconfig.
struct GetNimbraSeligaKubeconfigOptions {
  std::string UpstreamIdentityProviderName;
};
// Sets the upstream identity-provider name ("--upstream-identity-provider-name=" when non-empty).
inline GetNimbraSeligaKubeconfigOptions WithUpstreamIdentityProviderName(std::string_view name) {
  return GetNimbraSeligaKubeconfigOptions{std::string(name)};
}

// A URL split the way the builders need it. `host` keeps the port ("h:6443").
struct Url {
  std::string scheme;
  std::string host;
  std::string hostname;
  std::string port;
  std::string rest;  // path, query and fragment as written
};
// A lenient parse: an optional "scheme://", a host with an optional port, then the rest. Fails on
// control characters or blanks, an unclosed IPv6 bracket, or a port that is not a number.
[[nodiscard]] Result<Url> parseUrl(std::string_view text);

// Scheme, "://" and host (with its port) of an endpoint; "Unable parse the nimbra context cluster
// endpoint: <endpoint>" wrapping the parse error.
[[nodiscard]] Result<std::string> EndpointToFqdn(std::string_view endpoint);

// The server address with its host replaced by the FQDN (the port kept; an address without a port
// gets none); the address itself when the FQDN is empty. "unable parse the conciergeEndpoint %+v"
// when the address cannot be parsed.
[[nodiscard]] Result<std::string> conciergeEndpoint(std::string_view server, std::string_view fqdn);

// The API-server names a cluster declares in its topology variables: the first variable named
// "kubeAPIServerFQDNs" (a list of texts) or "kubernetes" (an object with "endpointFQDNs") decides.
// Empty when SKIP_FQDN_RESOLUTION is non-empty or the cluster has no topology.
[[nodiscard]] Result<std::vector<std::string>> GetFqdnList(const Json& cluster);

// The kubeconfig of a cluster behind a "kubernetes" context: cluster "<ns>-<name>" (the entry
// unchanged), user "nimbra-cli-<ns>-<name>" running `nimbra seliga-auth login ...`, context
// "<user>@<ns>-<name>" as the current one.
[[nodiscard]] Result<Json> GetNimbraSeligaKubeconfig(
    const Json& clusterInfo, const SeligaInfo& seligaInfo, std::string_view clusterName,
    std::string_view clusterNamespace, std::string_view audience, std::string_view fqdn,
    const GetNimbraSeligaKubeconfigOptions& options);

// The kubeconfig of a cluster behind an "ambra-interface" context: key "<cluster>-<namespace>",
// user running `nimbra pellar-auth login ...`.
[[nodiscard]] Result<Json> GetNimbraSeligaKubeconfigForAMBRA(const ClusterSeligaInfoForAMBRA& info,
                                                             const AMBRAInformation& ambra,
                                                             std::string_view fqdn);

// Merges the kubeconfig into the file at `path` (the default kubeconfig file when empty) and keeps
// that file's current context; a missing file receives the kubeconfig as it is. Written
// atomically with permission 0600.
[[nodiscard]] Result<void> MergeKubeConfigWithoutSwitchContext(std::string_view kubeconfig,
                                                               const std::string& path);

// The automation-server information of an "ambra-interface" context (tenant from the context
// named by "parentContextName" when there is one).
[[nodiscard]] Result<AMBRAInformation> getAMBRAInforamtion(const config::Context& ctx);

// A metadata value of the context in its natural text form; nullopt when absent or null.
std::optional<std::string> metadataText(const config::Context& ctx, std::string_view key);

}  // namespace brevik::identity
