/*
 * Each function reads its environment variable afresh and falls back to its default when the text
 * is missing or does not parse.
 */
#include "lumenpost/event_settings.hpp"

#include "common/env.hpp"
#include "common/numbers.hpp"

namespace ax {

std::int64_t events_ms_setting(const char* name, std::int64_t fallback) {
  auto text = read_env_nonempty(name);
  if (!text) return fallback;
  return parse_decimal<std::int64_t>(*text).value_or(fallback);
}

std::uint64_t events_ping_seconds() {
  constexpr std::uint64_t kDefault = 25;
  auto text = read_env_nonempty("VQ_EVENTS_PING_S");
  auto n = text ? parse_decimal<std::uint64_t>(*text) : std::nullopt;
  // Zero must not get through: the stream adds this period to its next tick, and with no advance a
  // ping would be due on every pass.
  return n && *n > 0 ? *n : kDefault;
}

std::int64_t events_running_ms() { return events_ms_setting("VQ_EVENTS_RUNNING_MS", 300); }
std::int64_t events_merge_ms() { return events_ms_setting("VQ_EVENTS_MERGE_MS", 30000); }
std::int64_t events_quiet_ms() { return events_ms_setting("VQ_EVENTS_QUIET_MS", 5000); }
// 1800000 ms is 30 minutes.
std::int64_t events_resume_watch_ms() { return events_ms_setting("VQ_EVENTS_RESUME_WATCH_MS", 1800000); }

}  // namespace ax
