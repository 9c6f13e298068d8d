// The process table as macOS's kernel gives it: the list of process ids,
// each process's BSD information record and its process-arguments record,
// read through `BsdProcessCalls`, so the same reading serves the kernel's
// calls and recorded records.
//
// The BSD information record is 136 bytes: the status in its second 32-bit
// word (5: a zombie), the parent pid at byte 16, the 16-byte command name at
// 48, the process group at 100, and the start as seconds and microseconds in
// the last two 64-bit words. The start of a `ProcessEntry` read here is in
// microseconds since the Unix epoch (only ever compared for equality).
//
// The process-arguments record: the argument count as a native 32-bit
// integer, the program's path, its NUL padding, then the arguments, each
// ended by a NUL (the environment after them is not read). Empty
// arguments are kept.
//
// Nothing here reports failure: a record that cannot be read means "not
// running", failed signals are ignored.
//
// Thread safety: free functions without state; the calls they are given
// are made from the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "procs/process_table.hpp"

namespace ax {

inline constexpr int kBsdInfoSize = 136;
inline constexpr std::uint32_t kBsdZombieStatus = 5;
// Room for processes started between the count and the listing.
inline constexpr int kSparePidSlots = 64;

struct BsdProcessInfo {
  std::uint32_t status = 0;
  std::int32_t ppid = 0;
  std::int32_t pgid = 0;
  std::string command;  // up to the first NUL, at most 16 bytes, invalid UTF-8 replaced
  std::uint64_t start_us = 0;
};

// A BSD information record of which the call wrote `written` bytes:
// nullopt unless that is the whole record (136) and the process is not a
// zombie.
std::optional<BsdProcessInfo> read_bsd_info(std::span<const unsigned char> record, int written);

// A process-arguments record: nullopt when shorter than 4 bytes; an empty
// list for a count below 1; otherwise at most `count` arguments, the last
// one possibly cut by the end of the record.
std::optional<std::vector<std::string>> read_process_arguments_record(std::span<const unsigned char> record);

// The kernel's calls, as the operations below make them.
struct BsdProcessCalls {
  // With `ids` null: the number of process ids. Else fills at most
  // `bytes` / 4 ids and gives how many it wrote.
  std::function<int(std::int32_t* ids, int bytes)> list_all_pids;
  // Fills `record` (a zeroed buffer of `size` bytes) with the BSD
  // information of `pid`; gives the bytes written, 0 or less on failure.
  std::function<int(std::int32_t pid, unsigned char* record, int size)> bsd_info;
  // The process-arguments record of `pid`: with `record` null sets `*size`
  // to the record's size, else fills at most `*size` bytes and sets `*size`
  // to what it wrote. False on failure.
  std::function<bool(std::int32_t pid, unsigned char* record, std::size_t* size)> process_arguments;
  // kill(2).
  std::function<int(std::int32_t pid, int sig)> send_signal;
};

// The process with this id; nullopt when pid <= 0, gone, unreadable or a
// zombie.
std::optional<ProcessEntry> bsd_process_identity(const BsdProcessCalls& calls, std::int32_t pid);

// Every readable process in the order the system lists their ids; empty
// without a second call when the first count is below 1.
std::vector<ProcessEntry> bsd_list_processes(const BsdProcessCalls& calls);

// The command name of the BSD information; nullopt as for the identity.
std::optional<std::string> bsd_process_command_name(const BsdProcessCalls& calls, std::int32_t pid);

// The argument list, program name first; nullopt when the record cannot
// be read.
std::optional<std::vector<std::string>> bsd_process_arguments(const BsdProcessCalls& calls, std::int32_t pid);

// Sends `sig` to each listed process that still runs with its start.
void bsd_signal_processes(const BsdProcessCalls& calls, const std::vector<ProcessEntry>& entries, int sig);

// The kernel's own calls: proc_listallpids, proc_pidinfo with
// PROC_PIDTBSDINFO, sysctl {CTL_KERN, KERN_PROCARGS2, pid} and kill. Only
// the macOS build defines it.
const BsdProcessCalls& system_bsd_process_calls();

}  // namespace ax
