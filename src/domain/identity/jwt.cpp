/*
 * Brings one cluster-scoped JWT authenticator object to its desired settings and reads a CA out of
 * a kubeconfig file. Registration builds the desired object first, fetches the live one, then
 * creates it, leaves it alone or updates it, with a structural comparison of the two specs
 * deciding between the last two. The CA lookup is separate and shares no state with registration;
 * both return failures as Result values.
 */
#include "identity/jwt.hpp"
#include "kube/kubeconfig.hpp"
#include "kube/base64.hpp"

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
  // Equal sizes make a one-way key check enough: {"a":1} against {"a":1,"b":2} stops at the size,
  // and with equal sizes a key present on one side only shows up as a failed lookup.
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !sameValue(it.value(), *other)) return false;
    }
    return true;
  }
  // Unlike object keys, array elements are compared by position, so the same elements in another
  // order count as a difference.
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
    // Only "not found" leads to creation. Any other failure is returned, so a failed read is not
    // mistaken for a missing object.
    if (!kube::isNotFound(existing.error())) {
      return fail(existing.error().wrap(fmt::format("unable to get {} JWTAuthenticator", name)));
    }
    clilog::Infof("creating {} JWTAuthenticator in {} SELVO", name, options->ClusterName);
    return workload.CreateResource(desired, name, "");
  }

  kube::Object current(std::move(*existing));
  // Tested before the specs are compared, so a managed object is left alone even when its spec
  // differs.
  if (current.hasLabel(kSelvomManagedLabel)) {
    clilog::Infof("noops since the existing {} JWTAuthenticator is managed by SELVOM", name);
    return {};
  }
  const Json none = Json::object();
  // A live object without a spec reads as an empty object. It can't equal the desired spec, which
  // has four keys, so it takes the update path.
  const Json& currentSpec = current.raw().contains("spec") ? current.raw()["spec"] : none;
  if (sameValue(desired.raw()["spec"], currentSpec)) {
    clilog::Infof("noops since the existing {} JWTAuthenticator's spec is aleady in desired state",
                  name);
    return {};
  }
  clilog::Infof("updating the existing {} JWTAuthenticator's spec in cluster {}", name,
                options->ClusterName);
  // Kubernetes uses the resource version for optimistic locking: carrying over the one just read
  // makes the update fail with a conflict if the object changed in between.
  desired.raw()["metadata"]["resourceVersion"] = current.resourceVersion();
  return workload.UpdateResource(desired, name, "");
}

// The CA of the Supervisor's kubeconfig entry, in standard base64: the entry named by the kube
// context, else the entry that kube context points at.
Result<std::string> SupervisorCA(const config::ClusterServer& opts) {
  auto cfg = BREVIK_TRY(kube::loadKubeconfigFile(opts.path));
  if (cfg.clusterNames().empty()) return fail("failed to get cluster information");
  std::string contextName = opts.context.empty() ? cfg.currentContext() : opts.context;
  // The name is tried as a cluster entry first; only when that misses is it looked up as a context
  // and followed to its cluster.
  const Json* entry = cfg.cluster(contextName);
  if (entry == nullptr) {
    if (auto ref = cfg.context(contextName)) entry = cfg.cluster(ref->cluster);
  }
  if (entry == nullptr) return fail("failed to get cluster information");
  auto data = entry->find("certificate-authority-data");
  if (data == entry->end() || !data->is_string()) return std::string();
  // Normalised: the entry may carry line breaks inside its base64 text.
  auto pem = BREVIK_TRY_WRAP(kube::base64Decode(data->get<std::string>()),
                             "failed to get cluster information");
  return kube::base64Encode(pem);
}

}  // namespace brevik::identity
