#include "common/deferred_wakes.hpp"

namespace ax {

namespace {

thread_local DeferredWakes* open_scope = nullptr;

}  // namespace

DeferredWakes::DeferredWakes() : outer_(open_scope) {
  if (outer_ == nullptr) open_scope = this;
}

DeferredWakes::~DeferredWakes() {
  if (outer_ != nullptr) return;
  open_scope = nullptr;
  // A wake-up may open a scope of its own: each runs outside this one.
  for (auto& wake : wakes_) wake();
}

void wake_soon(std::function<void()> wake) {
  if (open_scope != nullptr) {
    open_scope->wakes_.push_back(std::move(wake));
    return;
  }
  wake();
}

}  // namespace ax
