// The memory that the trees of JSON read from outside the host take at
// once. Every request body, and every message of a screen's socket, of a
// paired screen's channel, of another host's session stream and of the
// event service's stream, is read within the host's one budget: a reading
// holds room for what it has counted so far (json_bounded.hpp), asks for
// more as it grows, and keeps what its tree took until the tree goes. A
// reading that finds no room gives back what it built and waits, first
// come first served, for room for about twice as much, then reads again;
// one that gets none in time is refused "busy". No reading takes more than
// its share (three times its text, 48 MiB at least, never more than the
// budget), else it is refused "too_large" as it reads.
//
// A reading that held 8 MiB or more gives the heap back once its tree
// goes (trim_heap_soon, and the top of the heap it was read in:
// HeapTopReturn).
//
// Thread safety: a budget may be used from any thread; a lease and a
// BudgetedJson belong to one reader at a time, and no lease outlives its
// budget (the host's lives as long as the process).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/blocking.hpp"
#include "common/heap_trim.hpp"
#include "common/json.hpp"
#include "common/json_bounded.hpp"

namespace ax {

// Room for the largest message a paired screen may send (65 MiB, one
// string: about three times that while nlohmann reads it) within its share.
inline constexpr std::size_t kTreeBudgetBytes = 200u << 20;  // 200 MiB
inline constexpr std::size_t kTreeShareFactor = 3;
inline constexpr std::size_t kTreeShareFloor = 48u << 20;  // 48 MiB
// How long a reading waits for room before it is refused.
inline constexpr std::chrono::milliseconds kTreeRoomWait{30000};

// The sentence of a reading refused "busy".
inline constexpr std::string_view kTreeBusyText = "This computer is reading too much at once: try again in a moment.";

class TreeBudget {
 public:
  explicit TreeBudget(std::size_t capacity);
  TreeBudget(const TreeBudget&) = delete;
  TreeBudget& operator=(const TreeBudget&) = delete;

  // The host's own, of kTreeBudgetBytes.
  static TreeBudget& host();

  // Room held in a budget until the lease goes.
  class Lease final : public TreeRoom {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() override;

    std::size_t held() const override { return held_; }
    // Takes more at once while the budget has room.
    bool hold(std::size_t bytes) override;
    // Gives back what it holds beyond `bytes`.
    void keep(std::size_t bytes);
    // Gives back all it holds (and the heap, after a large reading).
    void release();
    // On the thread that read, after a large reading: its heap's top goes
    // back with the room (HeapTopReturn).
    void return_heap_top() { top_ = HeapTopReturn::here(); }

   private:
    friend class TreeBudget;
    Lease(TreeBudget* budget, std::size_t bytes) : budget_(budget), held_(bytes), most_(bytes) {}
    TreeBudget* budget_ = nullptr;
    std::size_t held_ = 0;
    std::size_t most_ = 0;
    HeapTopReturn top_;
  };

  // Room for `bytes` (at most the capacity) once the readings that wait
  // before it have theirs, within `limit` (0: now or never, and never
  // ahead of a reading that waits); nullopt when none came in time.
  Task<std::optional<Lease>> lease(std::size_t bytes, std::chrono::milliseconds limit);
  // The same now or never.
  std::optional<Lease> lease_now(std::size_t bytes);

  // What one reading of a text of `text_bytes` may take.
  std::size_t share_for(std::size_t text_bytes) const;

  std::size_t capacity() const { return capacity_; }
  // For tests and diagnostics: held now, the most ever held at once, and
  // the readings waiting.
  std::size_t used() const;
  std::size_t most_used() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  bool take_now(std::size_t bytes);  // under mu_
  void give_back(std::size_t bytes);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;
  std::size_t most_used_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A tree read within a budget and the room it holds there. When it goes
// (or is assigned) its tree is dropped (drop_json_tree) before the room is
// given back; a value moved out of it is no longer counted.
struct BudgetedJson {
  BudgetedJson() = default;
  BudgetedJson(Json v, TreeBudget::Lease l) : value(std::move(v)), lease(std::move(l)) {}
  BudgetedJson(BudgetedJson&&) = default;
  BudgetedJson& operator=(BudgetedJson&& other) noexcept;
  ~BudgetedJson() { drop_json_tree(value); }

  Json value;
  TreeBudget::Lease lease;
};

// Reads `text` as parse_lenient_within does, within `budget`: waits for
// room at most `wait` in all (0: only the room there is now). Errors:
// "too_large" once its tree would take more than its share, "busy"
// (kTreeBusyText) when no room came in time, "bad_json". The text must
// stay as it is until the reading ends.
Task<Result<BudgetedJson>> read_json_in_budget(std::string_view text, std::chrono::milliseconds wait = kTreeRoomWait,
                                               TreeBudget& budget = TreeBudget::host(),
                                               int max_depth = kMaxJsonDepth);
// The same with only the room there is now, for a reader that may not
// wait (one that reads for many peers on one thread).
Result<BudgetedJson> read_json_now(std::string_view text, TreeBudget& budget = TreeBudget::host(),
                                   int max_depth = kMaxJsonDepth);

}  // namespace ax
