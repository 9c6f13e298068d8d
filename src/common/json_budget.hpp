// The memory that the trees of JSON read from outside the host take at
// once. Every request body, and every message of a screen's socket, of a
// paired screen's channel, of the relay, of another computer this host
// is a screen of, of another host's session stream and of the event
// service's stream, is read within the host's one budget: a reading holds
// room for what it has counted so far (json_bounded.hpp), asks for more as
// it grows, and keeps what its tree took until the tree goes.
//
// The budget has two rooms. A text of at most kSmallTreeText (a control
// message, an answer or a request of a few KiB) is a small reading: it
// takes the small readings' own room (kSmallTreeRoomBytes), so it never
// waits behind a large one, however many large ones wait or hold room.
// When its own room is full it takes room the large one has free, ahead
// of the large readings waiting there, at its first ask and while it
// waits: a small reading never waits while room it may take stands free.
// Any other reading takes the large room (kTreeBudgetBytes), the readings
// that wait there served in the order they came.
//
// A reading that finds no room gives back what it built and waits in its
// room's line for room for about twice as much, then reads again. Its
// reader waits with it: a reader of a socket or a stream reads no more of
// it meanwhile, so what its peer sends next waits on the peer's side, and
// nothing the peer sent is dropped. A reading refused for room is one
// that can never fit, "too_large" as it reads (past its share: three
// times its text, 48 MiB at least, never more than its room), or one that
// got no room within its wait (kTreeRoomWait), "busy" with kTreeBusyText;
// its reader refuses it in its peer's own terms (an answer 413 or 503, a
// stream or socket closed with the sentence) and the link goes on or is
// made again.
//
// How a reader waits: it awaits read_json_in_budget from its own task,
// which holds no thread while it waits; the reading itself runs on the
// task's executor once its room came, so a reader that must keep its own
// threads free (an event loop serving many connections) runs the task on
// an executor of its own. A reader of a
// stream of messages reads the next one only after the wait, so what its
// peer sends meanwhile waits on the peer's side, as TCP holds it.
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
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// A text of at most this is a small reading. Its tree takes under 2 MiB
// however it is made (the widest: an array of empty arrays).
inline constexpr std::size_t kSmallTreeText = 64u << 10;  // 64 KiB
// The small readings' own room: ten of the largest small trees at once,
// or thousands of the control messages and requests of a few KiB.
inline constexpr std::size_t kSmallTreeRoomBytes = 16u << 20;  // 16 MiB
// How long a reading waits for room before it is refused.
inline constexpr std::chrono::milliseconds kTreeRoomWait{30000};

// The sentence of a reading refused "busy".
inline constexpr std::string_view kTreeBusyText = "This computer is reading too much at once: try again in a moment.";
// The sentence a socket or stream is closed with for a message refused
// "too_large".
inline constexpr std::string_view kMessageTooLargeText = "The message is too large to read.";

// How a reader of a socket or a stream closes it for a message refused
// for room: 1009 with kMessageTooLargeText for "too_large", else 1013
// with the refusal's sentence.
struct RefusalClose {
  std::uint16_t code = 1013;
  std::string reason;
};
RefusalClose close_for_refusal(const Error& refusal);

class TreeBudget {
 public:
  // Readings of texts of at most `small_text` bytes take `small_room` of
  // their own (none: every reading takes the large room).
  explicit TreeBudget(std::size_t capacity, std::size_t small_room = kSmallTreeRoomBytes,
                      std::size_t small_text = kSmallTreeText);
  TreeBudget(const TreeBudget&) = delete;
  TreeBudget& operator=(const TreeBudget&) = delete;

  // The host's own: kTreeBudgetBytes, and kSmallTreeRoomBytes for small
  // readings.
  static TreeBudget& host();

  enum class Room { large, small };
  // The room a reading of a text of `text_bytes` takes.
  Room room_for(std::size_t text_bytes) const;

  // Room held in a budget until the lease goes.
  class Lease final : public TreeRoom {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() override;

    std::size_t held() const override { return held_; }
    // Takes more at once while its room has it.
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
    Lease(TreeBudget* budget, Room room, std::size_t bytes)
        : budget_(budget), room_(room), held_(bytes), most_(bytes) {}
    TreeBudget* budget_ = nullptr;
    Room room_ = Room::large;
    std::size_t held_ = 0;
    std::size_t most_ = 0;
    HeapTopReturn top_;
  };

  // Room for `bytes` (at most the room's size) in `room`, once the
  // readings that wait there before it have theirs, within `limit` (0:
  // now or never, and never ahead of a reading that waits); nullopt when
  // none came in time. A small reading whose room is full takes room the
  // large one has free (its lease is then of the large room), now or
  // once the large room has it while it waits in its own line.
  Task<std::optional<Lease>> lease(std::size_t bytes, std::chrono::milliseconds limit, Room room = Room::large);
  // The same now or never.
  std::optional<Lease> lease_now(std::size_t bytes, Room room = Room::large);

  // What one reading of a text of `text_bytes` may take.
  std::size_t share_for(std::size_t text_bytes) const;

  // The large room's size, and the small room's.
  std::size_t capacity() const { return large_.capacity; }
  std::size_t small_room() const { return small_.capacity; }
  // For tests and diagnostics: held now in both rooms, the most ever held
  // at once, and the readings waiting (in `room`, or in both).
  std::size_t used() const;
  std::size_t most_used() const;
  std::size_t waiting() const;
  std::size_t waiting(Room room) const;

 private:
  struct Waiter;
  struct Pool {
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::deque<std::shared_ptr<Waiter>> line;
  };
  Pool& pool(Room room) { return room == Room::small ? small_ : large_; }
  const Pool& pool(Room room) const { return room == Room::small ? small_ : large_; }
  bool take_now(Pool& pool, std::size_t bytes);  // under mu_
  // Under mu_: a lease for a reading that would be first in its line, of
  // its own room or (small) of the free room of the large one.
  std::optional<Lease> take_first(std::size_t bytes, Room room);
  // Under mu_: grants `line`'s readings in order from `room` (named
  // `named`) while it has room for the first, into `woken`.
  void grant_in_order(Pool& line, Pool& room, Room named, std::vector<std::shared_ptr<Waiter>>& woken);
  void give_back(Room room, std::size_t bytes);

  const std::size_t small_text_;
  mutable std::mutex mu_;
  Pool large_;
  Pool small_;
  std::size_t most_used_ = 0;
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

// What a reader does once it has taken what it needs of a tree read within
// a budget, before it waits on anything else: the tree goes (null after,
// dropped from its leaves), then the room it held. A reader that hands the
// tree on (a request's body to the route family that reads it) hands its
// room on with it, and that one lets both go so.
void let_tree_go(Json& tree, TreeBudget::Lease& room);

// What a reader does that reads only a few small members of such a tree (a
// name, a flag, a folder), before it waits on anything else: the members
// named `keys` that the tree has are moved into an object of their own,
// which takes the tree's place; the rest of the tree goes, then the room
// it held past what the members kept take (a member that is large, a
// pasted text or a tool's input, keeps its room until the tree goes). A
// tree that is no object keeps its kind, emptied (an array or a text), so
// that a reader that looks at its kind finds the same.
void keep_tree_members(Json& tree, TreeBudget::Lease& room, std::span<const std::string_view> keys);
inline void keep_tree_members(Json& tree, TreeBudget::Lease& room, std::initializer_list<std::string_view> keys) {
  keep_tree_members(tree, room, std::span<const std::string_view>(keys.begin(), keys.size()));
}

// Reads `text` as parse_lenient_within does, within `budget`, in the room
// its size takes: waits for room at most `wait` in all (0: only the room
// there is now). Errors: "too_large" once its tree would take more than
// its share, "busy" (kTreeBusyText) when no room came in time, "bad_json".
// The text must stay as it is until the reading ends.
Task<Result<BudgetedJson>> read_json_in_budget(std::string_view text, std::chrono::milliseconds wait = kTreeRoomWait,
                                               TreeBudget& budget = TreeBudget::host(),
                                               int max_depth = kMaxJsonDepth);
// The same now or never, on the caller's own thread (the blocking pool's,
// say): "busy" at once when its room is not there now.
Result<BudgetedJson> read_json_in_budget_now(std::string_view text, TreeBudget& budget = TreeBudget::host(),
                                             int max_depth = kMaxJsonDepth);
// The same, with a large reading done on the blocking pool once its room
// came, while the reader's own thread goes on: for a text whose reading
// may take long (another host's answer, up to 64 MiB) read where other
// connections are served. A small reading (kSmallTreeText) is done at once
// where it is.
Task<Result<BudgetedJson>> read_json_in_budget_on_pool(std::string_view text,
                                                       std::chrono::milliseconds wait = kTreeRoomWait,
                                                       TreeBudget& budget = TreeBudget::host(),
                                                       int max_depth = kMaxJsonDepth);

}  // namespace ax
