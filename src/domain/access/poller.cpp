/*
 * Repeats a call, sleeping between tries, until it succeeds, fails for good or runs out of time.
 * The condition polls end on the first error, while the getter polls go on after errors other than
 * an admission refusal, unless the getter's own stop value ends them. Time is read and slept
 * through one clock held by reference, so that clock must outlive the poller.
 */
#include "access/poller.hpp"

#include "kube/klog.hpp"
#include "wait/poll.hpp"

namespace brevik::access {
namespace {

void logLine(int verbosity, const std::string& message) {
  kube::logAt(verbosity, message);
}

class StandardPoller final : public Poller {
 public:
  explicit StandardPoller(wait::Clock& clock) : clock_(clock) {}

  Result<void> PollImmediate(Duration interval, Duration timeout,
                             ConditionFunc condition) override {
    const wait::TimePoint start = clock_.now();
    for (;;) {
      auto done = wait::attemptWithin(clock_, start, timeout, condition);
      if (!done) return fail(std::move(done).error());
      if (*done) return {};
      // Gives up before a sleep that would end at or past the timeout. With interval 5s and
      // timeout 10s, quick tries run at 0s and 5s; then 5 + 5 >= 10 ends the poll.
      if (clock_.now() - start + interval >= timeout) {
        return fail("timed out waiting for the condition", ErrorKind::Timeout);
      }
      clock_.sleepFor(interval);
    }
  }

  Result<void> PollImmediateInfinite(Duration interval, ConditionFunc condition) override {
    for (;;) {
      auto done = condition();
      if (!done) return fail(std::move(done).error());
      if (*done) return {};
      clock_.sleepFor(interval);
    }
  }

  Result<void> PollImmediateInfiniteWithGetter(Duration interval, GetterFunc getter) override {
    for (;;) {
      GetterResult r = getter();
      // The cast gives null when the value is empty or not a bool, and that counts as not
      // stopping.
      const bool* stop = std::any_cast<bool>(&r.value);
      if (stop && *stop) {
        if (!r.error) return {};
        logLine(6, r.error->message());
        return fail(std::move(*r.error));
      }
      if (!r.error) return {};
      if (wait::isDeniedRequestError(*r.error)) return fail(std::move(*r.error));
      logLine(6, r.error->message() + ", retrying");
      clock_.sleepFor(interval);
    }
  }

  Result<std::any> PollImmediateWithGetter(Duration interval, Duration timeout,
                                           GetterFunc getter) override {
    // Unpacks a GetterResult for the shared engine; a value that came beside an error is dropped.
    std::function<Result<std::any>()> attempt = [&]() -> Result<std::any> {
      GetterResult r = getter();
      if (r.error) return fail(std::move(*r.error));
      return std::move(r.value);
    };
    return wait::pollImmediateWithGetter<std::any>(clock_, interval, timeout, attempt, logLine);
  }

 private:
  wait::Clock& clock_;
};

}  // namespace

std::shared_ptr<Poller> NewPoller(wait::Clock& clock) {
  return std::make_shared<StandardPoller>(clock);
}

}  // namespace brevik::access
