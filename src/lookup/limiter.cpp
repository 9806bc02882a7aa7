#include <mutex>

#include "lookup/lookup.h"

namespace tonwart::lookup {

Limiter::Limiter(double interval, std::shared_ptr<Clock> clock)
    : interval(interval), clock(clock ? std::move(clock) : steady_clock()) {}

void Limiter::wait(const StopFlag* stop) {
  // The lock is held through the sleep so that callers arriving meanwhile queue behind this one.
  std::lock_guard<std::mutex> guard(lock);
  if (last) {
    double delay = *last + interval - clock->now();
    if (delay > 0) clock->sleep_unless_stopped(delay, stop);
    // Cut short: no call goes, and the next one is spaced from the last that did.
    if (stop && stop->is_set()) return;
  }
  // Read after the sleep: the next call is spaced from when this one really went.
  last = clock->now();
}

}  // namespace tonwart::lookup
