// What the commands ask of a decoded CLI configuration, shared by the two configuration targets.
#pragma once

#include <string>

#include "config/context.hpp"

namespace fuzz {

// The results are dropped on purpose: the target only shows that no query crashes, throws or hangs
// on a configuration that decoded.
inline void queryClientConfig(const brevik::config::ClientConfig& cfg) {
  using namespace brevik::config;
  (void)cfg.GetAllActiveContextsMap();
  (void)cfg.GetAllActiveContextsList();
  (void)cfg.GetEnvConfigurations();
  (void)cfg.GetAllFeatureFlags();
  (void)cfg.IsFeatureFlagSet("cluster", "allow-legacy-cluster");
  (void)cfg.IsConfigFeatureActivated("features.cluster.allow-legacy-cluster");
  for (auto type : kKnownContextTypes) (void)cfg.GetActiveContext(type);
  for (const Context& ctx : cfg.knownContexts) {
    (void)cfg.GetContext(ctx.name);
    (void)GetAMBRANamespaceFromContext(ctx);
    (void)IsAMBRAOrgContext(ctx);
    // Covers no namespace, the default one and a named one.
    for (const char* given : {"", "default", "ns-1"}) {
      // Both calls below get a string they could change, so it is set again before the second.
      std::string ns = given;
      (void)validateAndSetNamespace(ctx, ns, KeepEmpty::No);
      ns = given;
      (void)parseContextNamespace(&ctx, &ns);
    }
  }
}

}  // namespace fuzz
