/*
 * Turns the raw records filled in by the calls of `BsdProcessCalls` into identities, command names
 * and argument lists. Lookups by pid go through `info_of`, which passes a zeroed buffer to the
 * call and leaves it to `read_bsd_info` to accept or refuse the result; listing and signalling
 * build on that same lookup, so one rule decides what counts as running. Arguments take their own
 * path: ask for the size, fetch, then parse. Each call is tested for being set before use, because
 * invoking an empty `std::function` throws.
 */
#include "procs/bsd_process_records.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/text.hpp"

namespace ax {

namespace {

// Byte offsets in the BSD information record.
constexpr std::size_t kStatusAt = 4;
constexpr std::size_t kParentAt = 16;
constexpr std::size_t kCommandAt = 48;
constexpr std::size_t kCommandSize = 16;
constexpr std::size_t kGroupAt = 100;
constexpr std::size_t kStartSecondsAt = 120;
constexpr std::size_t kStartMicrosAt = 128;

// Native-order integers, as the kernel writes them.
template <class T>
T native_at(std::span<const unsigned char> bytes, std::size_t at) {
  // Copying avoids alignment and aliasing trouble with a byte buffer. There is no bounds check:
  // the caller must already know that `at + sizeof(T)` lies within `bytes`.
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

std::optional<BsdProcessInfo> info_of(const BsdProcessCalls& calls, std::int32_t pid) {
  if (pid <= 0 || !calls.bsd_info) return std::nullopt;
  unsigned char record[kBsdInfoSize] = {};
  int written = calls.bsd_info(pid, record, kBsdInfoSize);
  return read_bsd_info(record, written);
}

}  // namespace

std::optional<BsdProcessInfo> read_bsd_info(std::span<const unsigned char> record, int written) {
  // Every fixed offset below relies on this check: the furthest read takes 8 bytes at 128 and so
  // ends exactly at 136.
  if (written != kBsdInfoSize || record.size() < static_cast<std::size_t>(kBsdInfoSize)) return std::nullopt;
  BsdProcessInfo out;
  out.status = native_at<std::uint32_t>(record, kStatusAt);
  if (out.status == kBsdZombieStatus) return std::nullopt;
  out.ppid = static_cast<std::int32_t>(native_at<std::uint32_t>(record, kParentAt));
  out.pgid = static_cast<std::int32_t>(native_at<std::uint32_t>(record, kGroupAt));
  const auto* name = reinterpret_cast<const char*>(record.data() + kCommandAt);
  // A name that fills all 16 bytes has no NUL, so the search for one must stop at the field's
  // size.
  out.command = decode_utf8_lossy(std::string_view(name, strnlen(name, kCommandSize)));
  out.start_us = native_at<std::uint64_t>(record, kStartSecondsAt) * 1'000'000 +
                 native_at<std::uint64_t>(record, kStartMicrosAt);
  return out;
}

std::optional<std::vector<std::string>> read_process_arguments_record(std::span<const unsigned char> record) {
  if (record.size() < 4) return std::nullopt;
  const auto count = native_at<std::int32_t>(record, 0);
  std::vector<std::string> out;
  // Returning here also keeps a negative count from the cast to `size_t` below, where it would
  // become a huge limit.
  if (count < 1) return out;
  std::string_view rest(reinterpret_cast<const char*>(record.data()) + 4, record.size() - 4);
  // The path is not an argument, so it and its padding are skipped. With count 2,
  // "/bin/ls\0\0ls\0-l\0HOME=/\0" gives "ls" and "-l"; the count then stops the loop before HOME.
  auto path_end = rest.find('\0');
  rest.remove_prefix(path_end == std::string_view::npos ? rest.size() : path_end);
  while (!rest.empty() && rest.front() == '\0') rest.remove_prefix(1);
  while (!rest.empty() && out.size() < static_cast<std::size_t>(count)) {
    auto end = rest.find('\0');
    out.push_back(decode_utf8_lossy(rest.substr(0, end)));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return out;
}

std::optional<ProcessEntry> bsd_process_identity(const BsdProcessCalls& calls, std::int32_t pid) {
  auto info = info_of(calls, pid);
  if (!info) return std::nullopt;
  return ProcessEntry{info->start_us, pid, info->ppid, info->pgid};
}

std::vector<ProcessEntry> bsd_list_processes(const BsdProcessCalls& calls) {
  std::vector<ProcessEntry> out;
  if (!calls.list_all_pids) return out;
  const int count = calls.list_all_pids(nullptr, 0);
  if (count < 1) return out;
  // The tail that the second call leaves unfilled holds zeros, and the resize below cuts it off. A
  // count of 500 gives 564 slots, passed on as 2256 bytes.
  std::vector<std::int32_t> ids(static_cast<std::size_t>(count) + kSparePidSlots);
  const int listed = calls.list_all_pids(ids.data(), static_cast<int>(ids.size() * sizeof(std::int32_t)));
  // A negative result becomes an empty list, and one larger than the buffer is held to the
  // buffer's size.
  ids.resize(std::clamp<std::size_t>(listed < 0 ? 0 : static_cast<std::size_t>(listed), 0, ids.size()));
  for (std::int32_t pid : ids) {
    if (pid <= 0) continue;
    if (auto e = bsd_process_identity(calls, pid)) out.push_back(*e);
  }
  return out;
}

std::optional<std::string> bsd_process_command_name(const BsdProcessCalls& calls, std::int32_t pid) {
  auto info = info_of(calls, pid);
  if (!info) return std::nullopt;
  return std::move(info->command);
}

std::optional<std::vector<std::string>> bsd_process_arguments(const BsdProcessCalls& calls, std::int32_t pid) {
  if (!calls.process_arguments) return std::nullopt;
  std::size_t size = 0;
  if (!calls.process_arguments(pid, nullptr, &size) || size < 4) return std::nullopt;
  std::vector<unsigned char> record(size);
  // In and out value: the room offered, then the bytes written. The record may have changed since
  // its size was asked, so only the part reported as written is parsed.
  std::size_t got = record.size();
  if (!calls.process_arguments(pid, record.data(), &got)) return std::nullopt;
  return read_process_arguments_record(std::span<const unsigned char>(record).first(std::min(got, record.size())));
}

void bsd_signal_processes(const BsdProcessCalls& calls, const std::vector<ProcessEntry>& entries, int sig) {
  if (!calls.send_signal) return;
  // The identity is looked up anew because a pid may have passed to another process since the
  // entries were taken; the start time tells the two apart.
  signal_if_same(
      entries, sig, [&](std::int32_t pid) { return bsd_process_identity(calls, pid); }, calls.send_signal);
}

}  // namespace ax
