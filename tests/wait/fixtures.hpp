// Small object builders for the wait tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/yamljson.hpp"
#include "wait/status_info.hpp"

namespace brevik::wait::testing {

// One condition as plain text, so status is the string "True", "False" or "Unknown", not a bool.
// Conditions built without a time share the default one, so a test about which condition is newest
// must give them different times.
struct Cond {
  std::string type, status, reason = "", message = "", time = "2024-05-01T10:00:00Z";
};

inline Json cluster(const std::vector<Cond>& conds) {
  Json c = {{"apiVersion", "cluster.x-k8s.io/v1beta2"},
            {"kind", "Cluster"},
            {"metadata", {{"name", "c1"}, {"namespace", "ns"}}},
            {"status", {{"conditions", Json::array()}}}};
  for (const Cond& k : conds) {
    c["status"]["conditions"].push_back({{"type", k.type},
                                         {"status", k.status},
                                         {"reason", k.reason},
                                         {"message", k.message},
                                         {"lastTransitionTime", k.time}});
  }
  return c;
}

inline Json machineDeployment(const std::string& name, std::optional<int> desired, int current,
                              int ready, int upToDate) {
  Json md = {{"kind", "MachineDeployment"},
             {"metadata", {{"name", name}}},
             {"spec", Json::object()},
             {"status",
              {{"replicas", current}, {"readyReplicas", ready}, {"upToDateReplicas", upToDate}}}};
  // With no desired count the replicas key stays absent, which is not the same as a count of 0: a
  // reader has to cope with the missing key.
  if (desired) md["spec"]["replicas"] = *desired;
  return md;
}

// Sets no namespace and no conditions, so a warning names such an object just as "Machine m1". A
// test that needs conditions adds them under status.
inline Json machine(const std::string& name, const std::string& phase, const std::string& version) {
  return {{"kind", "Machine"},
          {"metadata", {{"name", name}}},
          {"spec", {{"version", version}}},
          {"status", {{"phase", phase}}}};
}

inline ClusterStatusInfo snapshot(Json c) {
  ClusterStatusInfo s;
  s.ClusterObject = std::move(c);
  return s;
}

// Files the machine under machineKey(), so a second one with the same key replaces the first.
inline void addWorker(ClusterStatusInfo& s, const Json& m) {
  s.WorkerMachineObjects[machineKey(m)] = m;
}

}  // namespace brevik::wait::testing
