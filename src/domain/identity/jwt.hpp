// The JWT authenticator that lets a workload cluster trust the tokens the automation server issues
// for it: one cluster-scoped object of the cluster's identity component, created when missing and
// kept at the desired settings unless the platform manages it.
//
//   auto options = identity::RegisterAuthenticatorOptions{.ClusterName = "wc1", ...};
//   BREVIK_CHECK(identity::RegisterPellarJwtAuthenticatorWithClient(workload, &options));
#pragma once

#include <string>
#include <string_view>

#include "access/client.hpp"
#include "config/context.hpp"
#include "util/error.hpp"
#include "util/yamljson.hpp"

namespace brevik::identity {

inline constexpr std::string_view kJWTAuthenticatorAPIVersion =
    "authentication.concierge.seliga.dev/v1alpha1";
inline constexpr std::string_view kJWTAuthenticatorKind = "JWTAuthenticator";
inline constexpr std::string_view kJWTAuthenticatorName = "tm-selvo-jwt-authenticator";
// An object carrying this label (any value) is managed by the platform and never written.
inline constexpr std::string_view kSelvomManagedLabel = "selvom.marrowick.com/managed";

struct RegisterAuthenticatorOptions {
  std::string ClusterName;
  std::string Namespace;
  std::string Audience;
  std::string Issuer;
  std::string CertificateAuthorityData;  // standard base64
};

// The object as it should be in the workload cluster.
[[nodiscard]] Json desiredJWTAuthenticator(const RegisterAuthenticatorOptions& options);

// Creates the authenticator when missing, replaces its `spec` field when it differs, and leaves
// a managed or up-to-date one alone; each case is reported on the console.
[[nodiscard]] Result<void> RegisterPellarJwtAuthenticatorWithClient(
    access::Client& workload, const RegisterAuthenticatorOptions* options);

// The CA of the Supervisor's kubeconfig entry, in standard base64: the entry named by the kube
// context, else the entry that kube context points at ("" when the entry has none); "failed to
// get cluster information" when neither exists.
[[nodiscard]] Result<std::string> SupervisorCA(const config::ClusterServer& opts);

}  // namespace brevik::identity
