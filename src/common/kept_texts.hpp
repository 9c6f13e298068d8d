// Large texts kept between answers of one kind (the screens' session list),
// so that each answer is written into memory already in place instead of
// fresh pages the system must find and clear first: a text given back once
// written out is handed to the next answer, whose room is at least the
// last one's size; released, they all go back to the system.
//
// Thread safety: every call may come from any thread (one lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ax {

class KeptTexts {
 public:
  // At most `most` texts are kept at once (answers written at the same
  // time take one each; the others are made and freed as usual).
  explicit KeptTexts(std::size_t most = 2) : most_(most) {}
  KeptTexts(const KeptTexts&) = delete;
  KeptTexts& operator=(const KeptTexts&) = delete;

  // An empty text with room for at least the last text given back: a kept
  // one, else a new one reserved at that size.
  std::string take();
  // Keeps `text`, emptied, for the next take, unless `most` are kept.
  void give_back(std::string&& text);
  // Lets every kept text go.
  void release();
  // How many takes there were so far: a release asked for after a quiet
  // time checks that none came meanwhile.
  std::uint64_t takes() const;

 private:
  mutable std::mutex mu_;
  const std::size_t most_;
  std::vector<std::string> kept_;
  std::size_t last_size_ = 0;
  std::uint64_t takes_ = 0;
};

}  // namespace ax
