// Links of the app's own scheme ("pelorcast://…"): the check, the pending
// list for links that arrive before the host is ready, the hand-over to the
// host as {"op":"open","url","front"}, and what a second launch passes on.
//
// Thread safety: `PendingLinks` has its own lock, held only to append or to
// take every link out; the host line is written after it is let go.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ax::desktop {

struct App;

constexpr std::string_view kLinkPrefix = "pelorcast://";

class PendingLinks {
 public:
  void add(std::string link);
  std::vector<std::string> take_all();

 private:
  std::mutex mu_;
  std::vector<std::string> links_;
};

// At least 12 bytes and "pelorcast://" exactly at the start.
bool accept_link(std::string_view link);
// A URL's serialised form (scheme in lower case); nullopt when it does not
// parse as an absolute URL.
std::optional<std::string> parse_link(std::string_view text);
// The links of a new-link payload (a JSON array of strings, each a URL);
// nullopt when the payload or any of its strings is malformed.
std::optional<std::vector<std::string>> links_from_payload(std::string_view payload);
// A command line that carries a link: the program and exactly one argument
// that is a URL of the app's scheme.
std::optional<std::string> link_from_arguments(const std::vector<std::string>& argv);

// Checks the link and hands it to the host, or keeps it (and brings the
// main window forward) while the host cannot take it.
void open_link(App& app, std::string_view link);
// The pending links, in order, each with `front` "main".
void send_pending_links(App& app);
// A second launch of the program: its link (if any) goes to the host, and
// the active window is un-minimised and focused.
void on_second_launch(App& app, const std::vector<std::string>& argv);

}  // namespace ax::desktop
