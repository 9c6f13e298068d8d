// What the bodies and socket messages still coming in hold, for the whole
// host. Each one (an ArrivingText) keeps its first kArrivalOwnBytes in
// memory as any read does; past that it grows in memory within the host's
// room for them (kArrivalRoomBytes, all of them together), and once that
// room has no more for it, what it holds and all that comes after go to a
// file with no name (common/spill_file.hpp) within the host's room on disk
// (kArrivalFileBytes). So no client's unfinished body keeps another's out:
// twenty uploads that never end hold the memory room and then the disk,
// and the next one is read all the same. Only when the disk's room is full
// too does a reader wait for room, reading no more of its socket meanwhile
// (what its peer sends waits on the peer's side), in turn with the others
// that wait, and is refused "busy" with kArrivalBusyText when none came in
// its time. A text whole is handed on in memory (read back from its file),
// and what it held is the host's again.
//
// Thread safety: the rooms may be used from any thread; an ArrivingText
// belongs to its reader, one call at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/blocking.hpp"
#include "common/error.hpp"
#include "common/json_budget.hpp"
#include "common/spill_file.hpp"

namespace ax {

inline constexpr std::size_t kArrivalOwnBytes = 64u << 10;         // 64 KiB
inline constexpr std::size_t kArrivalRoomBytes = 64u << 20;        // 64 MiB
inline constexpr std::size_t kArrivalFileBytes = std::size_t{4} << 30;  // 4 GiB
// What waits in memory for its file before it is written there.
inline constexpr std::size_t kArrivalFileStep = 256u << 10;        // 256 KiB

inline constexpr std::string_view kArrivalBusyText =
    "This computer is receiving too much at once: try again in a moment.";

// The host's rooms for what is still coming in: in memory and on disk.
// Each is a budget of bytes whose readers wait in line (json_budget.hpp).
class ArrivalRoom {
 public:
  ArrivalRoom(std::size_t memory, std::size_t files) : memory_(memory, 0), files_(files, 0) {}
  static ArrivalRoom& host();

  TreeBudget& memory() { return memory_; }
  TreeBudget& files() { return files_; }

 private:
  TreeBudget memory_;
  TreeBudget files_;
};

class ArrivingText {
 public:
  // `what` names it in a sentence ("a request's body"); it outlives the
  // text (a literal).
  explicit ArrivingText(std::string_view what, ArrivalRoom& room = ArrivalRoom::host()) : what_(what), room_(room) {}
  ArrivingText(const ArrivingText&) = delete;
  ArrivingText& operator=(const ArrivingText&) = delete;

  // Room for the next `count` bytes, to be read straight into, then
  // committed (as many as came, at most `count`).
  std::span<char> prepare(std::size_t count);
  void commit(std::size_t count);
  void append(std::string_view bytes);
  std::size_t size() const { return bytes_; }
  // Whether it went to a file.
  bool on_disk() const { return spilling_; }

  // Whether bytes wait for the file: settle writes them then.
  bool unsettled() const { return spilling_ && text_.size() >= kArrivalFileStep; }
  // Called after each read (that left it unsettled): writes what waits for
  // the file (on the blocking pool), waiting at most `wait` for room
  // there. Errors: "busy" (kArrivalBusyText, or the disk's own reason).
  Task<Status> settle(std::chrono::milliseconds wait);
  // The whole text, once the last bytes came (what still waits for the
  // file written first, as settle does); the rooms it held go back.
  Task<Result<std::string>> take(std::chrono::milliseconds wait);

 private:
  bool grow_in_memory(std::size_t size);
  Task<Status> write_waiting(std::chrono::milliseconds wait);
  Task<Status> room_on_disk(std::size_t bytes, std::chrono::milliseconds wait);

  std::string_view what_;
  ArrivalRoom& room_;
  std::string text_;     // in memory: all of it; once spilling: what waits for the file
  std::size_t bytes_ = 0;
  std::size_t prepared_ = 0;  // the size of text_ before the room prepare gave
  bool spilling_ = false;
  std::optional<TreeBudget::Lease> memory_;  // what text_ holds past kArrivalOwnBytes
  std::vector<TreeBudget::Lease> disk_;
  std::optional<SpillFile> file_;
};

}  // namespace ax
