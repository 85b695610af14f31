#include "identity/jwt.hpp"

#include <fmt/format.h>

#include "kube/errors.hpp"
#include "kube/objects.hpp"
#include "log/clilog.hpp"

namespace brevik::identity {

Json desiredJWTAuthenticator(const RegisterAuthenticatorOptions& options) {
  Json object = Json::object();
  object["apiVersion"] = kJWTAuthenticatorAPIVersion;
  object["kind"] = kJWTAuthenticatorKind;
  object["metadata"] = {{"name", kJWTAuthenticatorName}};
  Json spec = Json::object();
  spec["audience"] = options.Audience;
  spec["issuer"] = options.Issuer;
  spec["claims"] = {{"username", "preferred_username"}};
  spec["tls"] = {{"certificateAuthorityData", options.CertificateAuthorityData}};
  object["spec"] = std::move(spec);
  return object;
}

namespace {

// Structural equality: objects compare by their keys whatever their order.
bool sameValue(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !sameValue(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameValue(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

Result<void> RegisterPellarJwtAuthenticatorWithClient(access::Client& workload,
                                                      const RegisterAuthenticatorOptions* options) {
  if (options == nullptr) return fail("invalid register PELLAR JWT Authenticator options nil");
  const std::string name(kJWTAuthenticatorName);
  kube::Object desired(desiredJWTAuthenticator(*options));

  auto existing = workload.get(kJWTAuthenticatorAPIVersion, kJWTAuthenticatorKind, "", name);
  if (!existing) {
    if (!kube::isNotFound(existing.error())) {
      return fail(existing.error().wrap(fmt::format("unable to get {} JWTAuthenticator", name)));
    }
    clilog::Infof("creating {} JWTAuthenticator in {} SELVO", name, options->ClusterName);
    return workload.CreateResource(desired, name, "");
  }

  kube::Object current(std::move(*existing));
  if (current.hasLabel(kSelvomManagedLabel)) {
    clilog::Infof("noops since the existing {} JWTAuthenticator is managed by SELVOM", name);
    return {};
  }
  const Json none = Json::object();
  const Json& currentSpec = current.raw().contains("spec") ? current.raw()["spec"] : none;
  if (sameValue(desired.raw()["spec"], currentSpec)) {
    clilog::Infof("noops since the existing {} JWTAuthenticator's spec is aleady in desired state",
                  name);
    return {};
  }
  clilog::Infof("updating the existing {} JWTAuthenticator's spec in cluster {}", name,
                options->ClusterName);
  desired.raw()["metadata"]["resourceVersion"] = current.resourceVersion();
  return workload.UpdateResource(desired, name, "");
}

}  // namespace brevik::identity
