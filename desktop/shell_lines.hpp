// The line protocol with the host, the app's side. The host writes
// "PELORCAST_SHELL {json}" requests on its standard output among its log
// lines; the app answers with "VQ_SHELL {json}" lines on the host's
// standard input. Seven one-way operations are carried out on the reader in
// arrival order; every other request runs on a worker thread of its own and
// is answered with exactly one line holding `re`.
//
// Thread safety: the reader runs on one thread; workers run in parallel and
// write their answers through the `Sidecar`'s lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ax::desktop {

struct App;
class LineReader;

constexpr std::string_view kRequestPrefix = "PELORCAST_SHELL ";

// What each operation does. The GTK-free core gives the app's own
// (`AppShellOps`); tests give recording ones.
class ShellOps {
 public:
  virtual ~ShellOps() = default;
  // notify, unnotify, badge, spaces, window-space, focus-window,
  // close-window: on the reader thread, never answered.
  virtual void one_way(std::string_view op, const Json& request) = 0;
  // Every other request (any `op`, or none): on a worker thread; the
  // result object without `re`.
  virtual Json answer(std::string_view op, const Json& request) = 0;
};

bool is_one_way_op(std::string_view op);

// The reader of the host's output after its ready line: log lines are
// echoed to the app's standard output; requests are dispatched. Returns at
// the end of the output.
void read_host_output(std::shared_ptr<App> app, std::shared_ptr<ShellOps> ops, std::unique_ptr<LineReader> reader);
// One request on its worker: the result with `re` = `id`, sent to the host.
void handle_shell_request(std::shared_ptr<App> app, std::shared_ptr<ShellOps> ops, Json request, std::string id);
// Writes one line to the host; false when it could not be written.
bool send_shell_line(App& app, const Json& value);

}  // namespace ax::desktop
