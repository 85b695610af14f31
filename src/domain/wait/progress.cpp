/*
 * Waits for a cluster's creation or version update by taking a status snapshot per pass until a
 * check succeeds or a limit is reached. The public functions fill a WaitKind with wording and
 * rules, and ProgressWait runs it. A pass first looks for a false ControlPlaneInitialized
 * condition, then runs the check, and on an error compares the snapshot with the previous one to
 * see whether anything moves. The limits count passes rather than measure elapsed time.
 */
#include "wait/progress.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "lifecycle/objects.hpp"
#include "wait/poll.hpp"
#include "wait/verify.hpp"

namespace brevik::wait {

namespace {

// The wording and rules that tell the creation wait from the update waits.
struct WaitKind {
  // This text and the next are format strings filled with the condition's reason and then its
  // message; a third placeholder would make fmt throw.
  std::string_view timedOutNotInitialized;    // total limit hit while not initialised
  std::string_view failed;                    // too many failure reports
  std::string_view timedOut;                  // unchanged or total limit
  bool wrapTimedOut;                          // timedOut wraps the last error ("ctx: cause")
  std::array<std::string_view, 3> uncounted;  // reports whose message holds one of these
  // When set, a pass whose retrieval failed skips both the condition test and the check, and goes
  // on with the retrieval error.
  bool skipNotInitializedOnRetrievalError;
  bool showNewErrors;  // log each new error text at the normal level
  std::function<Result<void>(const ClusterStatusInfo&)> check;
  std::function<bool(const ClusterStatusInfo&, const ClusterStatusInfo&)> changed;
};

// What one pass decided: success (no error), go on with the error, or stop with it.
struct PassResult {
  std::optional<Error> error;
  bool stop = false;
};

// Holds the counters of a single wait. They are not reset by run(), so each wait needs its own
// object.
class ProgressWait {
 public:
  ProgressWait(const WaitKind& kind, const SnapshotGetter& getter, const StampAction& stamp,
               const ProgressWaitOptions& options)
      : kind_(kind),
        getter_(getter),
        stamp_(stamp),
        options_(options),
        clock_(options.clock != nullptr ? *options.clock : realClock()) {}

  // The poll loop: a pass at once, then one every 15 seconds while passes go on.
  Result<void> run() {
    for (;;) {
      PassResult r = pass();
      if (!r.error) return {};
      if (r.stop) {
        log(6, r.error->message());
        return fail(std::move(*r.error));
      }
      // An admission refusal ends the wait even though the pass asked to go on, since repeating
      // the request would not help.
      if (isDeniedRequestError(*r.error)) return fail(std::move(*r.error));
      log(6, r.error->message() + ", retrying");
      clock_.sleepFor(kPassInterval);
    }
  }

  void log(int verbosity, const std::string& message) const {
    if (options_.log) options_.log(verbosity, message);
  }

  Clock& clock() { return clock_; }

 private:
  // With a 15-second interval and a 30-minute operation timeout, 3 * 30 minutes allows 360 passes;
  // pass 361 comes to 5415 seconds against 5400 and is over. The unchanged limit below allows 120
  // in the same way. Time spent in the getter is not counted.
  bool withinTotalLimit() const { return kPassInterval * passes_ <= 3 * options_.operationTimeout; }
  bool withinUnchangedLimit() const {
    return kPassInterval * unchanged_ <= options_.operationTimeout;
  }

  PassResult pass() {
    ClusterStatusInfo snap = getter_();

    bool retrievalFailed = snap.RetrievalError.has_value();
    // This branch returns before the unchanged count and the stored snapshot are touched, so an
    // uninitialised cluster is bound by the total limit and the failure reports only.
    if (!(retrievalFailed && kind_.skipNotInitializedOnRetrievalError) && snap.ClusterObject &&
        obj::conditionIsFalse(*snap.ClusterObject, "ControlPlaneInitialized")) {
      return notInitialized(*snap.ClusterObject);
    }

    Error current("");
    if (!retrievalFailed || !kind_.skipNotInitializedOnRetrievalError) {
      // A snapshot that gets as far as the check clears earlier failure reports, so only reports
      // since then add up.
      failureReports_ = 0;
      Result<void> ok = kind_.check(snap);
      if (ok) return {};
      current = ok.error();
    } else {
      current = *snap.RetrievalError;
    }

    // The first pass has nothing to compare with and counts as unchanged, so unchanged_ is 1 after
    // it.
    if (previous_ && kind_.changed(*previous_, snap)) {
      unchanged_ = 0;
      if (stamp_) {
        // A failed stamp is only logged; it must not end a wait that is making progress.
        if (auto s = stamp_(); !s) {
          log(6, "unable to patch cluster object with operation status, " + s.error().message());
        }
      }
    } else {
      ++unchanged_;
      log(7, fmt::format("cluster state is unchanged {}", unchanged_));
    }

    ++passes_;
    if (kind_.showNewErrors) {
      std::string text = current.message();
      // An error repeated on every pass is shown once, and again only after a different text came
      // in between.
      if (text != lastShown_) {
        log(0, text);
        lastShown_ = std::move(text);
      }
    }
    // Moved only now, because the check and the comparison above still read the snapshot.
    previous_ = std::move(snap);
    if (withinUnchangedLimit() && withinTotalLimit()) return {std::move(current), false};
    // Both forms carry the last error: wrapped, its text follows the timeout message; otherwise it
    // is kept only as the cause.
    if (kind_.wrapTimedOut) return {std::move(current).wrap(kind_.timedOut), true};
    return {Error::withCause(std::string(kind_.timedOut), std::move(current)), true};
  }

  PassResult notInitialized(const Json& cluster) {
    ++passes_;
    std::string reason = obj::conditionReason(cluster, "ControlPlaneInitialized");
    std::string message = obj::conditionMessage(cluster, "ControlPlaneInitialized");
    auto text = [&](std::string_view format) {
      return fmt::format(fmt::runtime(format), reason, message);
    };
    // The total limit is tested before the failure count, so a pass that meets both ends as a
    // timeout.
    if (!withinTotalLimit()) {
      return {Error(text(kind_.timedOutNotInitialized), ErrorKind::Timeout), true};
    }
    // Each counted report uses up one of kMaxFailureReports. Were that 3, three counted reports
    // would go on and the next pass to get here would fail, whatever its message.
    if (failureReports_ < kMaxFailureReports) {
      bool counted = true;
      for (std::string_view word : kind_.uncounted) {
        // An empty word is skipped because find would match it in every message and nothing would
        // be counted.
        if (!word.empty() && message.find(word) != std::string::npos) counted = false;
      }
      if (counted) ++failureReports_;
      return {Error(text("cluster not ready, reason:'{}', message:'{}'")), false};
    }
    return {Error(text(kind_.failed)), true};
  }

  // These are references, so the arguments of the constructor must live until run() returns.
  const WaitKind& kind_;
  const SnapshotGetter& getter_;
  const StampAction& stamp_;
  const ProgressWaitOptions& options_;
  Clock& clock_;

  std::optional<ClusterStatusInfo> previous_;
  int64_t passes_ = 0;
  int64_t unchanged_ = 0;
  int failureReports_ = 0;
  std::string lastShown_;
};

Result<void> runUpdateWait(const WaitKind& kind, const SnapshotGetter& getter,
                           const StampAction& stamp, std::string_view version,
                           const ProgressWaitOptions& options) {
  ProgressWait wait(kind, getter, stamp, options);
  if (!version.empty())
    wait.log(0, fmt::format("waiting for kubernetes version {} update", version));
  // Give the controllers time to start the rollout before the first look.
  wait.clock().sleepFor(kUpdateStartPause);
  return wait.run();
}

}  // namespace

Result<void> WaitForClusterInitialized(const SnapshotGetter& getter, const StampAction& stamp,
                                       const ProgressWaitOptions& options) {
  const WaitKind kind{
      .timedOutNotInitialized = "timed out waiting for cluster creation, reason:'{}', message:'{}'",
      .failed = "cluster creation failed, reason:'{}', message:'{}'",
      .timedOut = "timed out waiting for cluster creation to complete",
      .wrapTimedOut = true,
      .uncounted = {"context deadline exceeded", "context canceled", "not yet initialized"},
      .skipNotInitializedOnRetrievalError = true,
      .showNewErrors = true,
      .check =
          [](const ClusterStatusInfo& s) {
            return VerifyClusterInitialized(s.ClusterObject.value_or(Json()));
          },
      .changed =
          [](const ClusterStatusInfo& prev, const ClusterStatusInfo& cur) {
            // Movement in either the cluster or its workers restarts the unchanged count.
            return clusterChanged(prev, cur) || workersChanged(prev, cur);
          },
  };
  return ProgressWait(kind, getter, stamp, options).run();
}

namespace {

// The version is taken by value and copied into the check, so the returned kind does not depend on
// the caller's text.
WaitKind updateKind(std::string version, bool controlPlane) {
  WaitKind kind{
      .timedOutNotInitialized = "timed out waiting for cluster update, reason:'{}', message:'{}'",
      .failed = "cluster update failed, reason:'{}', message:'{}'",
      .timedOut = "timed out waiting for update to complete",
      .wrapTimedOut = false,
      .uncounted = {"Failed to refresh the Token for request to", "context deadline exceeded",
                    "context canceled"},
      .skipNotInitializedOnRetrievalError = false,
      .showNewErrors = false,
      .check = {},
      .changed = {},
  };
  // The check and the change test are chosen as a pair, so each update wait measures progress on
  // the part it waits for.
  if (controlPlane) {
    kind.check = [version](const ClusterStatusInfo& s) {
      return checkControlPlaneVersion(s, version);
    };
    kind.changed = controlPlaneChanged;
  } else {
    kind.check = [version](const ClusterStatusInfo& s) { return checkWorkersVersion(s, version); };
    kind.changed = workersChanged;
  }
  return kind;
}

}  // namespace

Result<void> WaitK8sVersionUpdateForCPNodes(const SnapshotGetter& getter, const StampAction& stamp,
                                            std::string_view version,
                                            const ProgressWaitOptions& options) {
  const WaitKind kind = updateKind(std::string(version), true);
  return runUpdateWait(kind, getter, stamp, version, options);
}

Result<void> WaitK8sVersionUpdateForWorkerNodes(const SnapshotGetter& getter,
                                                const StampAction& stamp, std::string_view version,
                                                const ProgressWaitOptions& options) {
  const WaitKind kind = updateKind(std::string(version), false);
  return runUpdateWait(kind, getter, stamp, version, options);
}

}  // namespace brevik::wait
