/*
 * Turns JSON payloads and command-line arguments into links with one spelling, and passes links to
 * the host as shell lines. open_link tries to send first and falls back to the pending list in App
 * when the send fails; send_pending_links empties that list once the host's input is in place.
 */
#include "deep_links.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "app.hpp"
#include "common/json.hpp"
#include "shell_lines.hpp"
#include "window_actions.hpp"

namespace ax::desktop {

namespace {

Json open_message(std::string_view link, std::string_view front) {
  Json message = Json::object();
  message["op"] = "open";
  message["url"] = link;
  message["front"] = front;
  return message;
}

}  // namespace

void PendingLinks::add(std::string link) {
  std::lock_guard lock(mu_);
  links_.push_back(std::move(link));
}

// Swaps the list out under the lock, so each stored link is handed out once and the caller sends
// without holding the lock.
std::vector<std::string> PendingLinks::take_all() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.swap(links_);
  return out;
}

bool accept_link(std::string_view link) { return link.size() >= kLinkPrefix.size() && link.starts_with(kLinkPrefix); }

std::optional<std::string> parse_link(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  return std::string(url.buffer());
}

// An empty array gives an empty list, not nullopt.
std::optional<std::vector<std::string>> links_from_payload(std::string_view payload) {
  auto parsed = parse_lenient(payload);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> links;
  for (const Json& e : *parsed) {
    if (!e.is_string()) return std::nullopt;
    auto link = parse_link(e.get_ref<const std::string&>());
    if (!link) return std::nullopt;
    links.push_back(std::move(*link));
  }
  return links;
}

std::optional<std::string> link_from_arguments(const std::vector<std::string>& argv) {
  if (argv.size() != 2) return std::nullopt;
  auto link = parse_link(argv[1]);
  if (!link || !link->starts_with("pelorcast:")) return std::nullopt;
  return link;
}

void open_link(App& app, std::string_view link) {
  if (!accept_link(link)) return;
  std::string front = active_window(app).value_or("main");
  if (send_shell_line(app, open_message(link, front))) return;
  bring_forward(app, "main");
  app.links.add(std::string(link));
}

void send_pending_links(App& app) {
  for (const std::string& link : app.links.take_all()) (void)send_shell_line(app, open_message(link, "main"));
}

// The link goes first, so its `front` names the window that was active before the raise. Passing
// false leaves a hidden window hidden.
void on_second_launch(App& app, const std::vector<std::string>& argv) {
  if (auto link = link_from_arguments(argv)) open_link(app, *link);
  if (auto label = active_window(app)) app.ui.raise(*label, false);
}

}  // namespace ax::desktop
