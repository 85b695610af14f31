/*
 * Tracks how far each node has come and shows it as log lines and text bars.
 * UpdateNodeCollectionStatus turns a stage number into a log line and a percentage, and records
 * them through NodeStatusMap. ProgressDisplay gives the nodes already in the map a bar, then a
 * background thread redraws snapshots of the map until the bars complete or stop is called.
 */
#include "bundle/output/progress.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "bundle/log/log.hpp"

namespace brevik::bundle {

const StageInfo* stageInfo(int stage) {
  static const StageInfo kStages[] = {
      {"UPLOAD FILES STARTED FOR ", 20},
      {"UPLOAD FILES COMPLETED FOR ", 30},
      {"RUN LOG COLLECTION STARTED ", 40},
      {"RUN LOG COLLECTION COMPLETED ", 50},
      {"DOWNLOAD TAR INTO BYTES STARTED FOR ", 60},
      {"DOWNLOAD TAR INTO BYTES COMPLETED FOR ", 70},
      {"EXTRACT TAR ON LOCAL STARTED FOR ", 80},
      {"EXTRACT TAR ON LOCAL COMPLETED FOR ", 100},
  };
  if (stage < 2 || stage > 9) return nullptr;
  // The table starts at stage 2, so stage 5 reads index 3, which is 50 percent.
  return &kStages[stage - 2];
}

void NodeStatusMap::set(const std::string& vmId, NodeInfo info) {
  std::lock_guard lock(mu_);
  nodes_[vmId] = std::move(info);
}

std::optional<NodeInfo> NodeStatusMap::get(const std::string& vmId) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(vmId);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

// Returns copies, but the copied records point to the same ProgressBar objects, so a bar moved
// later shows through an older snapshot.
std::vector<std::pair<std::string, NodeInfo>> NodeStatusMap::entries() const {
  std::lock_guard lock(mu_);
  return {nodes_.begin(), nodes_.end()};
}

void UpdateNodeCollectionStatus(NodeStatusMap& nodes, bool progressOn, const std::string& vmId,
                                int stage) {
  const StageInfo* info = stageInfo(stage);
  if (info == nullptr) return;
  GenerateLogs(std::string(info->stageName) + vmId);
  if (!progressOn) return;
  // get and set lock separately, so one node must not be updated from two threads at once; the
  // collection keeps to this with one worker per node.
  auto node = nodes.get(vmId);
  if (!node) return;
  node->status = stage;
  if (node->bar && !node->bar->completed()) node->bar->set(info->stagePercent);
  nodes.set(vmId, std::move(*node));
}

std::string renderBarLine(const std::string& vmId, const std::string& hostName, int current) {
  const std::string label = fmt::format("[{}]-[{}]:", vmId, hostName);
  const std::string percent = current >= 100 ? "done" : fmt::format("{:>3}%", current);
  return fmt::format("{:<{}} Collecting {:>3} / {} {:>5}", label, label.size() + 1, current, 100,
                     percent);
}

ProgressDisplay::ProgressDisplay(std::shared_ptr<NodeStatusMap> nodes, std::ostream& out,
                                 bool inPlace)
    : nodes_(std::move(nodes)), out_(out), inPlace_(inPlace) {
  for (auto& [id, info] : nodes_->entries()) {
    info.bar = std::make_shared<ProgressBar>();
    nodes_->set(id, info);
  }
  // Started last: the loop counts a node without a bar as complete and would end at once if it ran
  // before the bars were registered.
  thread_ = std::thread([this] { loop(); });
}

ProgressDisplay::~ProgressDisplay() {
  stop();
}

void ProgressDisplay::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined without holding mu_, which the loop needs to wake from its wait.
  if (thread_.joinable()) thread_.join();
}

void ProgressDisplay::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    bool allDone = true;
    for (const auto& [id, info] : nodes_->entries()) {
      if (info.bar && !info.bar->completed()) allDone = false;
    }
    if (allDone || stopping_) break;
    draw(false);
    // Once running, the loop gives up mu_ only here, so stop cannot set stopping_ and notify at a
    // moment when the loop would miss it. A spurious wake-up merely redraws early.
    cv_.wait_for(lock, std::chrono::milliseconds(200));
  }
  draw(true);
}

void ProgressDisplay::draw(bool final) {
  // Without a terminal the lines are written once, when the display ends.
  if (!inPlace_ && !final) return;
  auto entries = nodes_->entries();
  std::string text;
  // Moves the cursor back up over the previous drawing, 3 rows for 3 nodes; the erase code after
  // each line removes what is left of a longer one.
  if (inPlace_ && drawnLines_ > 0) text += fmt::format("\x1b[{}A", drawnLines_);
  for (const auto& [id, info] : entries) {
    text += renderBarLine(id, info.nodeName, info.bar ? info.bar->current() : 0);
    text += inPlace_ ? "\x1b[K\n" : "\n";
  }
  drawnLines_ = entries.size();
  out_ << text << std::flush;
}

}  // namespace brevik::bundle
