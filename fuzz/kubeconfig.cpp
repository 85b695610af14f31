// Kubeconfig files (kube/kubeconfig): ~/.kube/config, $KUBECONFIG lists and the Supervisor's
// kubeconfig. The parsed file is queried the way the commands do, merged, and written back; what
// is written must load again with the same entries.
#include "kube/kubeconfig.hpp"

#include "input.hpp"
#include "kube/base64.hpp"
#include "kube/exec.hpp"

using brevik::Json;
using brevik::kube::Kubeconfig;

namespace {

void decodeData(const Json* entry, const char* key) {
  if (entry == nullptr || !entry->is_object()) return;
  auto it = entry->find(key);
  if (it != entry->end() && it->is_string()) {
    (void)brevik::kube::base64Decode(it->get_ref<const std::string&>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = Kubeconfig::parse(fuzz::text(data, size), "/home/user/.kube/config");
  if (!cfg) return 0;

  (void)cfg->currentContext();
  (void)cfg->context();
  (void)cfg->contextNamespace();
  for (const auto& name : cfg->contextNames()) {
    auto ref = cfg->context(name);
    FUZZ_CHECK(ref.has_value(), name);
    (void)cfg->contextNamespace(name);
    const Json* user = cfg->user(ref->user);
    const Json* cluster = cfg->cluster(ref->cluster);
    decodeData(cluster, "certificate-authority-data");
    decodeData(user, "client-certificate-data");
    decodeData(user, "client-key-data");
    if (user != nullptr && user->is_object() && user->contains("exec")) {
      (void)brevik::kube::ExecConfig::fromJson(user->at("exec"));
    }
    (void)cfg->resolveUserPath(ref->user, "client.crt");
    (void)cfg->resolveClusterPath(ref->cluster, "../ca.crt");
  }

  // Merging a file into a copy of itself changes no entry.
  Kubeconfig merged = *cfg;
  merged.merge(*cfg, Kubeconfig::Precedence::Overwrite, brevik::kube::CurrentContext::Switch);
  merged.merge(*cfg, Kubeconfig::Precedence::FirstWins, brevik::kube::CurrentContext::Keep);
  FUZZ_CHECK(merged.contextNames() == cfg->contextNames(), cfg->toJson());
  FUZZ_CHECK(merged.clusterNames() == cfg->clusterNames(), cfg->toJson());

  // What is written reads back with the same entries.
  std::string written = cfg->toYaml();
  auto back = Kubeconfig::parse(written, "/home/user/.kube/config");
  FUZZ_CHECK(back.has_value(), written + "\n" + back.error().message());
  FUZZ_CHECK(back->contextNames() == cfg->contextNames(), written);
  FUZZ_CHECK(back->clusterNames() == cfg->clusterNames(), written);
  FUZZ_CHECK(back->currentContext() == cfg->currentContext(), written);
  (void)cfg->toJson();
  return 0;
}
