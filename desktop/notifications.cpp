/*
 * Turns the host's notification requests into calls on `app.ui`, after checking each request's
 * fields and, for `notify_request`, asking `person_present` first.
 */
#include "notifications.hpp"

#include <limits>

#include "app.hpp"
#include "window_actions.hpp"

namespace ax::desktop {

bool person_present(App& app) {
  // The labels are taken inside `with` and the windows questioned after it, so a window may have
  // closed meanwhile; `exists` skips it.
  auto labels = app.windows.with([](WindowsData& d) { return d.labels(); });
  for (const auto& label : labels) {
    if (!app.ui.exists(label)) continue;
    if (!app.ui.focused(label).value_or(false)) continue;
    if (!app.ui.visible(label).value_or(false)) continue;
    if (!app.ui.minimised(label).value_or(false)) return true;
  }
  return false;
}

void notify_request(App& app, const Json& request) {
  const Json& only_away = json_member_or_null(request, "onlyAway");
  // Only a JSON false lifts the presence check; null, 0 or the string "false" leaves it on.
  bool away_only = !(only_away.is_boolean() && !only_away.get<bool>());
  if (away_only && person_present(app)) return;
  std::string tag = request_text(request, "tag");
  std::string title = request_text(request, "title");
  if (tag.empty() || title.empty()) return;
  app.ui.notify(title, request_text(request, "body"));
}

void unnotify_request(App&, const Json& request) { (void)request_text(request, "tag"); }

std::int64_t badge_count(const Json& request) {
  const Json& count = json_member_or_null(request, "count");
  if (count.is_number_unsigned()) {
    auto n = count.get<std::uint64_t>();
    // 9223372036854775808, one above the signed maximum, gives 0 instead of turning negative.
    return n >= 1 && n <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::int64_t(n) : 0;
  }
  if (count.is_number_integer()) {
    auto n = count.get<std::int64_t>();
    return n >= 1 ? n : 0;
  }
  return 0;
}

void badge_request(App& app, const Json& request) {
  std::int64_t count = badge_count(request);
  if (!app.ui.exists("main") && !active_window(app)) return;
  // `count` is captured by value because the posted call can outlive this function.
  app.ui.post([&app, count] { app.ui.set_badge(count); });
}

}  // namespace ax::desktop
