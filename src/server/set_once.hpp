// A slot that is filled once and never replaced. Readers see it empty or
// filled, never half made; an empty slot means "that component has not
// started yet", which every reader must handle.
//
// Thread safety: set() and get() may be called from any thread.
#pragma once

#include <memory>
#include <mutex>

namespace ax {

template <class T>
class SetOnce {
 public:
  // False (and the value dropped) when the slot already holds one.
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    if (value_ || !value) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  bool is_set() const { return get() != nullptr; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace ax
