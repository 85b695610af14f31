/*
 * Reduces polled Kubernetes objects to a few facts and renders them as text. The read functions
 * merge into a ProgressFacts that the caller keeps between polls, so an object that brings no
 * counts leaves the earlier ones in place. conditionNotes() decides which conditions matter and
 * which of them are failures; readCluster() picks the newest False one from its result, and
 * failureWarning() words a single note. statusLine() joins header and facts and cuts the result to
 * the terminal.
 */
#include "wait/status_line.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kube/objects.hpp"
#include "lifecycle/objects.hpp"
#include "util/text.hpp"

namespace brevik::wait {
namespace {

// The word must be given in lower case, since only the text is folded.
bool containsFold(std::string_view text, std::string_view word) {
  return text::toLower(text).find(word) != std::string::npos;
}

// Server texts reach the terminal: control characters (escape sequences, line breaks) become
// blanks so that a message can neither move the cursor nor break the line.
std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Plain char may be signed, and then the bytes of a multi-byte UTF-8 character would be
    // negative and count as below 0x20.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

ConditionNote noteOf(const Json& object, const kube::Condition& c) {
  return ConditionNote{.kind = kube::textField(object, "kind"),
                       .ns = obj::namespaceOf(object),
                       .name = obj::name(object),
                       .type = c.type,
                       .status = c.status,
                       .reason = c.reason,
                       .message = c.message,
                       .lastTransitionTime = c.lastTransitionTime};
}

std::string objectName(const ConditionNote& n) {
  return n.ns.empty() ? n.name : n.ns + "/" + n.name;
}

// Sums the counts of a list of control planes or machine deployments.
Counts sumCounts(const std::vector<Json>& items) {
  // Without spec.replicas the current count stands in as desired. One item with spec 3 and 2
  // ready, and another with no spec, status.replicas 1 and 1 ready, give 3 ready of 4 desired.
  Counts total;
  for (const Json& o : items) {
    auto current = obj::integer(o, {"status", "replicas"}).value_or(0);
    total.desired += obj::integer(o, {"spec", "replicas"}).value_or(current);
    total.ready += obj::integer(o, {"status", "readyReplicas"}).value_or(0);
    total.updated += obj::integer(o, {"status", "upToDateReplicas"}).value_or(0);
  }
  return total;
}

std::optional<Counts> clusterCounts(const Json& cluster, std::string_view part) {
  const Json* s = obj::at(cluster, {"status", part});
  if (s == nullptr || !s->is_object()) return std::nullopt;
  auto desired = obj::integer(*s, {"desiredReplicas"});
  // Without a desired count there is no fraction to show; readCluster() then keeps the counts it
  // had.
  if (!desired) return std::nullopt;
  return Counts{.ready = obj::integer(*s, {"readyReplicas"}).value_or(0),
                .desired = *desired,
                .updated = obj::integer(*s, {"upToDateReplicas"}).value_or(0)};
}

}  // namespace

bool reasonNamesFailure(std::string_view reason) {
  return containsFold(reason, "fail") || containsFold(reason, "error");
}

std::vector<ConditionNote> conditionNotes(const Json& object) {
  std::vector<ConditionNote> notes;
  const auto current = kube::conditionsAt(object, "status.conditions");
  // Until the control plane is initialised there is no API server to reach: a cluster on its way
  // up reports its remote connection probe as failed, which is work in progress, not a failure.
  const bool controlPlaneUp = std::any_of(current.begin(), current.end(), [](const auto& c) {
    return c.type == "ControlPlaneInitialized" && c.isTrue();
  });
  for (const auto& c : current) {
    ConditionNote n = noteOf(object, c);
    if (c.isFalse()) {
      n.failure =
          reasonNamesFailure(c.reason) && (c.type != "RemoteConnectionProbe" || controlPlaneUp);
    } else if (c.isTrue() && reasonNamesFailure(c.type)) {
      // Here True is the bad state, as with "ReconcileFailed". An empty reason becomes the type,
      // which gives the warning a reason to show.
      n.failure = true;
      if (n.message.empty()) n.message = obj::string(object, {"status", "usefulErrorMessage"});
      if (n.reason.empty()) n.reason = c.type;
    } else {
      continue;
    }
    notes.push_back(std::move(n));
  }
  for (const auto& c : kube::conditionsAt(object, "status.deprecated.v1beta1.conditions")) {
    if (!c.isFalse()) continue;
    ConditionNote n = noteOf(object, c);
    n.failure = c.severity == "Error" || reasonNamesFailure(c.reason);
    notes.push_back(std::move(n));
  }
  return notes;
}

void readCluster(ProgressFacts& facts, const Json& cluster) {
  if (auto cp = clusterCounts(cluster, "controlPlane")) facts.controlPlane = cp;
  if (auto w = clusterCounts(cluster, "workers")) facts.workers = w;
  std::optional<ConditionNote> newest;
  for (auto& n : conditionNotes(cluster)) {
    if (n.status != "False") continue;
    // The times are compared as text, which matches time order as long as they share one format
    // and zone: "10:00:05Z" is greater than "10:00:00Z". An empty time loses to a filled one.
    if (!newest || n.lastTransitionTime > newest->lastTransitionTime) newest = std::move(n);
  }
  // Assigned even when none was found, so a condition that has cleared leaves the status line.
  facts.newestFalse = std::move(newest);
}

void readControlPlanes(ProgressFacts& facts, const std::vector<Json>& controlPlanes) {
  if (!controlPlanes.empty()) facts.controlPlane = sumCounts(controlPlanes);
}

void readMachineDeployments(ProgressFacts& facts, const std::vector<Json>& deployments) {
  if (!deployments.empty()) facts.workers = sumCounts(deployments);
}

void readSnapshot(ProgressFacts& facts, const ClusterStatusInfo& snapshot) {
  // The Cluster is read first because the control plane and machine deployments then replace the
  // counts it gave. An empty deployment list leaves the Cluster's worker count standing.
  if (snapshot.ClusterObject) readCluster(facts, *snapshot.ClusterObject);
  if (snapshot.KCPObject) readControlPlanes(facts, {*snapshot.KCPObject});
  readMachineDeployments(facts, snapshot.MDObjects);
}

std::string factsText(const ProgressFacts& facts) {
  std::vector<std::string> parts;
  if (facts.controlPlane) {
    parts.push_back(
        fmt::format("control plane {}/{}", facts.controlPlane->ready, facts.controlPlane->desired));
  }
  if (facts.workers) {
    parts.push_back(fmt::format("workers {}/{} ({} updated)", facts.workers->ready,
                                facts.workers->desired, facts.workers->updated));
  }
  if (facts.packages) {
    parts.push_back(fmt::format("add-ons {}/{}", facts.packages->ready, facts.packages->desired));
  }
  if (facts.newestFalse) {
    const auto& n = *facts.newestFalse;
    std::string c = n.type + " False";
    if (!n.reason.empty()) c += " " + n.reason;
    if (!n.message.empty()) c += ": " + n.message;
    parts.push_back(printable(c));
  }
  return text::join(parts, " | ");
}

std::string statusLine(const LineHeader& header, const ProgressFacts& facts, size_t width) {
  auto seconds = [](Duration d) {
    return formatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
  };
  std::string line = fmt::format("[{}] {}", seconds(header.elapsed), header.phase);
  std::string f = factsText(facts);
  if (!f.empty()) line += " | " + f;
  // A limit already passed shows as zero instead of a negative time. Being last, this part is the
  // first to go on a narrow terminal.
  if (header.left) line += fmt::format(" | {} left", seconds(std::max(*header.left, Duration{})));
  // Testing for 0 first also keeps width - 1 from wrapping round to a huge value.
  return width == 0 ? line : cutToWidth(line, width - 1);
}

std::string cutToWidth(std::string_view s, size_t width) {
  if (text::displayWidth(s) <= width) return std::string(s);
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < s.size();) {
    auto lead = static_cast<unsigned char>(s[i]);
    // The first byte gives the length of a UTF-8 character; a stray continuation byte counts as 1,
    // so the loop still moves on.
    size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::string_view ch = s.substr(i, len);
    size_t w = text::displayWidth(ch);
    // A two-column character is not split: with width 3, "ab" followed by one stops at "ab", since
    // 2 + 2 exceeds 3.
    if (used + w > width) break;
    out += ch;
    used += w;
    i += len;
  }
  return out;
}

std::string failureWarning(const ConditionNote& note) {
  std::string text =
      fmt::format("Warning: {} {}: {} {}", note.kind, objectName(note), note.type, note.status);
  if (!note.reason.empty()) text += ", reason " + note.reason;
  if (!note.message.empty()) text += ": " + note.message;
  // Applied to the finished text, so the object's kind and name are covered as well as the reason
  // and message.
  return printable(text);
}

}  // namespace brevik::wait
