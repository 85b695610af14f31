#include "clusterclient/poller.hpp"

#include <fmt/format.h>

#include "kube/errors.hpp"
#include "kube/klog.hpp"

namespace brevik::clusterclient {
namespace {

class StandardPoller final : public Poller {
 public:
  explicit StandardPoller(Clock& clock) : clock_(clock) {}

  Result<void> PollImmediate(Duration interval, Duration timeout,
                             ConditionFunc condition) override {
    return poll(interval, timeout, true, condition);
  }

  Result<void> PollImmediateInfinite(Duration interval, ConditionFunc condition) override {
    return poll(interval, Duration{0}, false, condition);
  }

  Result<void> PollImmediateInfiniteWithGetter(Duration interval, GetterFunc getter) override {
    for (;;) {
      GetterResult r = getter();
      bool stop = false;
      if (auto* b = std::any_cast<bool>(&r.value)) stop = *b;
      if (stop) {
        if (!r.error) return {};
        kube::logAt(6, r.error->message());
        return fail(std::move(*r.error));
      }
      if (!r.error) return {};
      if (kube::isDeniedRequestError(*r.error)) return fail(std::move(*r.error));
      kube::logAt(6, r.error->message() + ", retrying");
      clock_.sleep(interval);
    }
  }

  Result<std::any> PollImmediateWithGetter(Duration interval, Duration timeout,
                                           GetterFunc getter) override {
    auto deadline = clock_.now() + timeout;
    for (;;) {
      GetterResult r = getter();
      if (!r.error) return std::move(r.value);
      if (kube::isDeniedRequestError(*r.error)) return fail(std::move(*r.error));
      kube::logAt(6, r.error->message() + ", retrying");
      // The next attempt would start after the deadline: report the last error itself.
      if (clock_.now() + interval > deadline) return fail(std::move(*r.error));
      clock_.sleep(interval);
    }
  }

 private:
  Result<void> poll(Duration interval, Duration timeout, bool bounded,
                    const ConditionFunc& condition) {
    auto deadline = clock_.now() + timeout;
    for (;;) {
      auto done = condition();
      if (!done) return fail(done.error());
      if (*done) return {};
      if (bounded && clock_.now() + interval > deadline) {
        return fail("timed out waiting for the condition", ErrorKind::Timeout);
      }
      clock_.sleep(interval);
    }
  }

  Clock& clock_;
};

}  // namespace

std::shared_ptr<Poller> NewPoller(Clock& clock) {
  return std::make_shared<StandardPoller>(clock);
}

}  // namespace brevik::clusterclient
