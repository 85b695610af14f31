// The fault set of a simulator: rules kept in the order given, each firing a number of times
// (or every time), shared by the threads that serve requests. What a rule matches and what it
// does are the simulator's own; how rules are kept, matched in order and used up is here.
//
//   simkit::CountedRules<FaultRule> faults;
//   faults.add(rule);                                       // rule.count: -1 every time
//   auto hit = faults.fire([&](FaultRule& r) { return r.operation == op; });
#pragma once

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace simkit {

// Rule is a record with a `long count` member: the firings left, -1 for no limit.
template <class Rule>
class CountedRules {
 public:
  void add(Rule rule) {
    std::lock_guard lock(mu_);
    rules_.push_back(std::move(rule));
  }
  void clear() {
    std::lock_guard lock(mu_);
    rules_.clear();
  }
  bool empty() const {
    std::lock_guard lock(mu_);
    return rules_.empty();
  }

  // Calls `visit(Rule&)` on each rule with firings left, in order, under the set's lock. Its
  // verdict: Skip passes the rule by; Fire uses one of its firings and ends the scan;
  // FireAndGoOn uses one and goes on to the next rule.
  enum class Verdict { Skip, Fire, FireAndGoOn };
  template <class Visit>
  void scan(Visit&& visit) {
    std::lock_guard lock(mu_);
    for (auto& r : rules_) {
      if (r.count == 0) continue;
      Verdict v = visit(r);
      if (v == Verdict::Skip) continue;
      if (r.count > 0) --r.count;
      if (v == Verdict::Fire) return;
    }
  }

  // The first rule with firings left that `matches` accepts, used up by one (a copy as it was
  // after the use), or nullopt.
  template <class Match>
  std::optional<Rule> fire(Match&& matches) {
    std::optional<Rule> hit;
    scan([&](Rule& r) {
      if (!matches(r)) return Verdict::Skip;
      hit = r;
      return Verdict::Fire;
    });
    if (hit && hit->count > 0) --hit->count;
    return hit;
  }

  // Calls `f` on each rule with firings left, in order.
  template <class F>
  void forEachLeft(F&& f) const {
    std::lock_guard lock(mu_);
    for (const auto& r : rules_)
      if (r.count != 0) f(r);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
};

}  // namespace simkit
