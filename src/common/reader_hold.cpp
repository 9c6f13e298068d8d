/*
 * Each call walks from this reader outwards through within_, so a byte held by an inner reader
 * weighs on every outer one too.
 */
#include "common/reader_hold.hpp"

namespace ax {

std::shared_ptr<const void> ReaderHold::hold(std::size_t bytes) {
  for (ReaderHold* r = this; r != nullptr; r = r->within_.get()) r->held_.fetch_add(bytes, std::memory_order_relaxed);
  // The token points at nothing, yet its deleter still runs when the last copy goes; the captured
  // self keeps the whole chain alive until then.
  return std::shared_ptr<const void>(nullptr, [self = shared_from_this(), bytes](const void*) {
    for (ReaderHold* r = self.get(); r != nullptr; r = r->within_.get())
      r->held_.fetch_sub(bytes, std::memory_order_relaxed);
  });
}

bool ReaderHold::full() const {
  for (const ReaderHold* r = this; r != nullptr; r = r->within_.get()) {
    if (r->held() >= r->limit_) return true;
  }
  return false;
}

bool ReaderHold::fits(std::size_t bytes) const {
  for (const ReaderHold* r = this; r != nullptr; r = r->within_.get()) {
    // Testing bytes first keeps the subtraction from wrapping. With limit 100 and 60 held, 40 fits
    // and 41 does not.
    if (bytes > r->limit_ || r->held() > r->limit_ - bytes) return false;
  }
  return true;
}

}  // namespace ax
