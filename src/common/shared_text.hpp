// A message's text made once and shared by everyone it goes to: a run's
// event is serialised the first time a screen asks for its text, and every
// other screen's socket queues the same bytes.
//
// Thread safety: a SharedText is immutable and may be shared across
// threads; a OnceText is used by one thread (the caller that hands it on).
#pragma once

#include <memory>
#include <string>

#include "common/json.hpp"

namespace ax {

using SharedText = std::shared_ptr<const std::string>;

inline SharedText make_shared_text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// The compact JSON text of a value, made on first use.
class OnceText {
 public:
  explicit OnceText(const Json& value) : value_(value) {}
  OnceText(const OnceText&) = delete;
  OnceText& operator=(const OnceText&) = delete;

  const SharedText& get() const {
    if (!text_) text_ = make_shared_text(dump_compact(value_));
    return text_;
  }

 private:
  const Json& value_;
  mutable SharedText text_;
};

}  // namespace ax
