/*
 * Gathers a body that arrives in pieces and hands it on whole, in memory while the room lasts and
 * through a file afterwards. A reader repeats prepare, a read and commit, awaits settle whenever
 * unsettled says so, and calls take once at the end. spilling_ goes from false to true and never
 * back, and from then on text_ holds only what is not yet in the file.
 */
#include "server/arriving_text.hpp"

#include <algorithm>
#include <cstring>

namespace ax {

namespace {

Status busy(std::string sentence) { return fail("busy", std::move(sentence)); }

}  // namespace

ArrivalRoom& ArrivalRoom::host() {
  // Never destroyed: a lease may go as the process ends.
  static ArrivalRoom* room = new ArrivalRoom(kArrivalRoomBytes, kArrivalFileBytes);
  return *room;
}

// Another call can move the buffer, so a span is good only until the next one. Commit cuts text_
// back to what really came; without it the unfilled rest would count as text.
std::span<char> ArrivingText::prepare(std::size_t count) {
  prepared_ = text_.size();
  const std::size_t size = prepared_ + count;
  // Past the host's room in memory, this and what follows wait for a file.
  if (!spilling_ && !grow_in_memory(size)) spilling_ = true;
  text_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  return {text_.data() + prepared_, count};
}

void ArrivingText::commit(std::size_t count) {
  count = std::min(count, text_.size() - prepared_);
  text_.resize(prepared_ + count);
  bytes_ += count;
}

void ArrivingText::append(std::string_view bytes) {
  std::span<char> into = prepare(bytes.size());
  std::memcpy(into.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

bool ArrivingText::grow_in_memory(std::size_t size) {
  if (size <= text_.capacity()) return true;
  // Growing by half keeps repeated appends cheap. With a capacity of 65536 and a size of 70000 the
  // new capacity is 98304, and the lease must cover 98304 - 65536 = 32768; hold takes that total,
  // not the increase.
  const std::size_t capacity = std::max(size, text_.capacity() + text_.capacity() / 2);
  if (capacity > kArrivalOwnBytes) {
    const std::size_t need = capacity - kArrivalOwnBytes;
    if (need > room_.memory().capacity()) return false;
    if (!memory_) memory_ = room_.memory().lease_now(need);
    else if (!memory_->hold(need)) return false;
    if (!memory_) return false;
  }
  text_.reserve(capacity);
  return true;
}

Task<Status> ArrivingText::settle(std::chrono::milliseconds wait) {
  if (!unsettled()) co_return Status{};
  co_return co_await write_waiting(wait);
}

Task<Status> ArrivingText::room_on_disk(std::size_t bytes, std::chrono::milliseconds wait) {
  if (!disk_.empty() && disk_.back().hold(disk_.back().held() + bytes)) co_return Status{};
  if (disk_.empty()) {
    if (auto now = room_.files().lease_now(bytes)) {
      disk_.push_back(std::move(*now));
      co_return Status{};
    }
  }
  // The host's disk room is full too: this reader waits, in turn.
  std::optional<TreeBudget::Lease> later = co_await room_.files().lease(bytes, wait);
  if (!later) co_return busy(std::string(kArrivalBusyText));
  disk_.push_back(std::move(*later));
  co_return Status{};
}

Task<Status> ArrivingText::write_waiting(std::chrono::milliseconds wait) {
  if (text_.empty()) co_return Status{};
  if (Status room = co_await room_on_disk(text_.size(), wait); !room) co_return room;
  if (!file_) {
    auto open = [what = what_] { return SpillFile::open(what); };
    Result<SpillFile> made = co_await run_blocking(std::move(open));
    if (!made) co_return busy(made.error().message);
    file_.emplace(std::move(*made));
  }
  // The pool reads text_ while this coroutine is suspended, so nothing may be added to it until
  // the write returns.
  auto write = [this] { return file_->append(text_); };
  Status wrote = co_await run_blocking(std::move(write));
  if (!wrote) co_return busy(wrote.error().message);
  text_.clear();
  if (text_.capacity() > 2 * kArrivalFileStep) std::string().swap(text_);
  // What it held in memory is on disk now.
  memory_.reset();
  co_return Status{};
}

Task<Result<std::string>> ArrivingText::take(std::chrono::milliseconds wait) {
  if (!spilling_) {
    memory_.reset();
    if (text_.capacity() > 2 * text_.size() + 1024) text_.shrink_to_fit();
    co_return std::move(text_);
  }
  if (Status written = co_await write_waiting(wait); !written) co_return std::unexpected(std::move(written.error()));
  // Spilling without a file happens when room was prepared but no byte was ever committed.
  if (!file_) co_return std::string();
  std::string whole;
  auto read_back = [this, &whole] { return file_->read(0, file_->size(), whole); };
  Status read = co_await run_blocking(std::move(read_back));
  // The file goes before the lease on its room, so the room is not offered again while the bytes
  // are still on disk.
  file_.reset();
  disk_.clear();
  if (!read) co_return std::unexpected(Error{"busy", read.error().message});
  co_return whole;
}

}  // namespace ax
