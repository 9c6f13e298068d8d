/*
 * Sorts the host's output: lines without the request prefix are echoed, one-way requests run in
 * place, and the others are answered from a thread of their own through `send_shell_line`.
 */
#include "shell_lines.hpp"

#include <array>
#include <algorithm>
#include <thread>

#include "app.hpp"
#include "line_reader.hpp"

namespace ax::desktop {

namespace {

constexpr std::array<std::string_view, 7> kOneWayOps = {"notify",       "unnotify",     "badge",       "spaces",
                                                        "window-space", "focus-window", "close-window"};

std::string op_of(const Json& request) {
  if (!request.is_object()) return {};
  auto it = request.find("op");
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool is_one_way_op(std::string_view op) {
  return std::find(kOneWayOps.begin(), kOneWayOps.end(), op) != kOneWayOps.end();
}

bool send_shell_line(App& app, const Json& value) { return app.sidecar.send_line(value); }

void handle_shell_request(std::shared_ptr<App> app, std::shared_ptr<ShellOps> ops, Json request, std::string id) {
  Json result = ops->answer(op_of(request), request);
  // "re" can only be set on an object, so any other answer becomes an error object first.
  if (!result.is_object()) result = Json{{"error", "unknown"}};
  result["re"] = std::move(id);
  (void)send_shell_line(*app, result);
}

void read_host_output(std::shared_ptr<App> app, std::shared_ptr<ShellOps> ops, std::unique_ptr<LineReader> reader) {
  while (auto line = reader->next_line()) {
    if (line->size() < kRequestPrefix.size() || !line->starts_with(kRequestPrefix)) {
      app->output.out_line(*line);
      continue;
    }
    auto request = parse_lenient(std::string_view(*line).substr(kRequestPrefix.size()));
    // A prefixed line that does not parse is dropped, neither echoed nor answered.
    if (!request) continue;
    std::string op = op_of(*request);
    if (is_one_way_op(op)) {
      // Runs on the reading thread, so one-way requests keep their order and the next line waits
      // for this one.
      ops->one_way(op, *request);
      continue;
    }
    // Without a string "id" this stays empty, and the answer still goes out, with an empty "re".
    std::string id;
    if (request->is_object()) {
      auto it = request->find("id");
      if (it != request->end() && it->is_string()) id = it->get<std::string>();
    }
    // A slow answer does not hold up reading; answers may therefore leave in another order, and
    // "re" pairs each with its request.
    std::thread(handle_shell_request, app, ops, std::move(*request), std::move(id)).detach();
  }
}

}  // namespace ax::desktop
