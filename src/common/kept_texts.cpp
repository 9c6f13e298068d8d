#include "common/kept_texts.hpp"

#include <utility>

namespace ax {

std::string KeptTexts::take() {
  std::string out;
  std::size_t room = 0;
  {
    std::lock_guard lock(mu_);
    ++takes_;
    room = last_size_;
    if (!kept_.empty()) {
      out = std::move(kept_.back());
      kept_.pop_back();
    }
  }
  out.clear();
  // A little over the last size: the next answer may be a little longer.
  if (out.capacity() < room) out.reserve(room + room / 16);
  return out;
}

void KeptTexts::give_back(std::string&& text) {
  std::string dropped;
  std::lock_guard lock(mu_);
  last_size_ = text.size();
  if (kept_.size() >= most_) {
    dropped = std::move(text);  // freed outside the lock
    return;
  }
  text.clear();
  kept_.push_back(std::move(text));
}

void KeptTexts::release() {
  std::vector<std::string> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(kept_);
}

std::uint64_t KeptTexts::takes() const {
  std::lock_guard lock(mu_);
  return takes_;
}

}  // namespace ax
