// Per-node progress of a bundle run: the fixed stage table, the node status map shared by the
// workers, the stage lines and the multi-bar display (--progress-bar).
//
//   auto nodes = std::make_shared<NodeStatusMap>();
//   nodes->set("vm-1", {.nodeName = "node-a"});
//   ProgressDisplay display(nodes, std::cout);   // redraws in the background until stopped
//   UpdateNodeCollectionStatus(*nodes, true, "vm-1", 2);   // "UPLOAD FILES STARTED FOR vm-1"
//   display.stop();
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace brevik::bundle {

struct StageInfo {
  std::string_view stageName;
  int stagePercent;
};

// Stages 2 to 9; nullptr for any other number.
const StageInfo* stageInfo(int stage);

// One node's progress bar: a value out of 100.
class ProgressBar {
 public:
  void set(int value) { value_.store(value > 100 ? 100 : value); }
  int current() const { return value_.load(); }
  bool completed() const { return value_.load() >= 100; }

 private:
  std::atomic<int> value_{0};
};

struct NodeInfo {
  std::string nodeName;              // host name
  int status = 0;                    // stage number; 0 before stage 2
  std::shared_ptr<ProgressBar> bar;  // absent until the display registers it
};

// The node status map, keyed by VM id; safe for concurrent use. Each update replaces a node's
// whole record.
class NodeStatusMap {
 public:
  void set(const std::string& vmId, NodeInfo info);
  std::optional<NodeInfo> get(const std::string& vmId) const;
  // Every entry, in VM id order.
  std::vector<std::pair<std::string, NodeInfo>> entries() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, NodeInfo> nodes_;
};

// Writes the stage line (the stage's name immediately followed by the VM id) and, when
// `progressOn` and the node is in the map, records the stage and moves its bar to the stage's
// percentage.
void UpdateNodeCollectionStatus(NodeStatusMap& nodes, bool progressOn, const std::string& vmId,
                                int stage);

// One bar's line: "[<vm id>]-[<host>]: " (label left-aligned in a field one character wider),
// "Collecting", "<current> / 100", and the percentage in a five-character field, or "done".
std::string renderBarLine(const std::string& vmId, const std::string& hostName, int current);

// Registers one bar per node of the map and redraws them on `out` in the background (every
// 200 ms, in place on a terminal) until every bar completes or stop() is called.
class ProgressDisplay {
 public:
  ProgressDisplay(std::shared_ptr<NodeStatusMap> nodes, std::ostream& out, bool inPlace);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;
  // Draws a last time and ends the background task.
  void stop();

 private:
  void loop();
  void draw(bool final);

  std::shared_ptr<NodeStatusMap> nodes_;
  std::ostream& out_;
  bool inPlace_;
  size_t drawnLines_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brevik::bundle
