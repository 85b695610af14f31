// Flag values of the machine-health-check commands (operations/mhc): --match-labels "key:value",
// --unhealthy-conditions "Type:Status:Timeout", --node-startup-timeout, --max-unhealthy; and the
// endpoint addresses of the identity commands (identity/kubeconfig). Each input line is one flag
// value; the lines together are a repeated flag.
#include "identity/kubeconfig.hpp"
#include "input.hpp"
#include "operations/mhc.hpp"
#include "util/text.hpp"

namespace ops = brevik::operations;
using brevik::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same lines serve twice: one at a time for the single-value parsers, then together as a
  // repeated flag.
  const std::vector<std::string> values = brevik::text::split(fuzz::text(data, size), "\n");
  for (const std::string& line : values) {
    (void)ops::parseMatchLabel(line);
    (void)ops::parseTimeoutSeconds(line);
    (void)ops::parseMaxUnhealthy(line);
    if (auto cond = ops::parseUnhealthyCondition(line)) {
      // A missing key fails as well, because at() throws and nothing here catches it.
      FUZZ_CHECK(cond->at("timeoutSeconds").is_number_integer(), cond->dump());
    }
    if (auto url = brevik::identity::parseUrl(line)) {
      // For "[::1]:6443" with hostname "::1", the host does not start with the hostname itself but
      // does start with "[::1", so the last alternative holds. A plain "example.com:6443" meets
      // the first.
      FUZZ_CHECK(url->host.starts_with(url->hostname) || url->hostname.empty() ||
                     url->host.starts_with("[" + url->hostname),
                 line);
    }
    (void)brevik::identity::EndpointToFqdn(line);
  }
  (void)ops::ParseMatchLabels(values, ops::ClassBased::Yes);
  (void)ops::ParseMatchLabels(values, ops::ClassBased::No);

  // The input "5m\n40%" gives the startup timeout "5m" and the maximum "40%", while both lines
  // also serve as labels and conditions.
  ops::SetMachineHealthCheckOptions options{
      .ClusterName = "c1",
      .Namespace = "ns",
      .MatchLables = values,
      .UnhealthyConditions = values,
      .NodeStartupTimeout = values.front(),
      .MaxUnhealthy = values.size() > 1 ? values[1] : std::string(),
  };
  // The update path needs a spec to start from, so it runs only when creation accepted the
  // options.
  auto created = ops::newPlainHealthCheck(options);
  if (created) {
    (void)ops::updatedPlainHealthCheckSpec(created->at("spec"), options);
  }
  Json reference = Json::object();
  reference["unhealthyNodeConditions"] =
      Json::array({{{"type", "Ready"}, {"status", "False"}, {"timeoutSeconds", 300}}});
  for (bool update : {false, true}) {
    // A new copy for each mode, so the second round does not start from the first one's changes.
    Json working = reference;
    (void)ops::applyHealthCheckOptions(working, reference, update, options);
  }
  return 0;
}
