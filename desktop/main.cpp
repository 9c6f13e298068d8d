// pelorcast: the desktop app. Starts ax-host as its child, shows the host's
// web client in its windows, remembers them in windows.json, and passes
// pelorcast:// links to the host. One copy runs per session bus unless
// PELORCAST_NO_SINGLE_INSTANCE is "1"; a second start hands its command
// line to the running copy and ends.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app.hpp"
#include "common/files.hpp"
#include "deep_links.hpp"
#include "gtk_shell.hpp"
#include "host_child.hpp"
#include "page_rules.hpp"
#include "shell_lines.hpp"
#include "updates.hpp"
#include "window_actions.hpp"

namespace {

using namespace ax::desktop;

struct Run {
  GtkApplication* application = nullptr;
  std::unique_ptr<GtkShell> shell;
  StdOutput output;
  std::shared_ptr<App> app;
  bool set_up = false;
  // After an installed update: the program (as it was found at the start,
  // so the new one that replaced it runs) starts again once this one ended.
  std::filesystem::path self;
  std::atomic<bool> restart{false};
};

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

// The first copy's own start: the start-up links, the main window on the
// loading page, the host-start thread.
bool set_up(Run& run, const std::vector<std::string>& argv) {
  if (auto link = link_from_arguments(argv)) open_link(*run.app, *link);
  Placement placement = run.app->windows.with([&](WindowsData& d) {
    return place_window(d.windows.front().bounds, run.shell->monitors());
  });
  if (auto error = run.shell->build("main", std::string(kLoadingPageAddress), placement)) {
    run.output.err_line("error while building Pelorcast: " + *error);
    return false;
  }
  auto ops = std::make_shared<AppShellOps>(*run.app);
  std::thread(start_host_process, run.app, ops).detach();
  return true;
}

int on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  auto argv = arguments_of(command_line);
  if (!run.set_up && !g_application_command_line_get_is_remote(command_line)) {
    run.set_up = true;
    if (!set_up(run, argv)) {
      g_application_quit(application);
      return 1;
    }
    return 0;
  }
  on_second_launch(*run.app, argv);
  return 0;
}

gboolean on_quit_signal(gpointer data) {
  auto& run = *static_cast<Run*>(data);
  on_exit_requested(*run.app);
  g_application_quit(G_APPLICATION(run.application));
  return G_SOURCE_CONTINUE;
}

// Ends the app as quitting does, then starts the program again.
void restart_after_update(Run& run) {
  run.restart = true;
  run.app->ui.post([&run] {
    on_exit_requested(*run.app);
    g_application_quit(G_APPLICATION(run.application));
  });
}

void start_again(Run& run, const char* argv0) {
  run.output.err_line("Pelorcast starts again to finish its update");
  std::fflush(nullptr);
  // The single-instance name goes with the bus connection, before the new
  // copy asks for it.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(run.application))) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
  }
  char* args[] = {const_cast<char*>(argv0), nullptr};
  ::execv(run.self.c_str(), args);
  run.output.err_line("Pelorcast could not start again: " + std::string(std::strerror(errno)));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Run run;
  auto flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (env_switch("PELORCAST_NO_SINGLE_INSTANCE")) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  run.application = gtk_application_new(std::string(kAppId).c_str(), flags);
  run.shell = std::make_unique<GtkShell>(run.application);

  // The app's own files are written as the host writes its own there.
  ax::set_data_folder(app_data_dir());
  auto windows_path = app_data_dir() / "windows.json";
  run.app = std::make_shared<App>(windows_path, load_windows(windows_path), *run.shell, run.output);
#ifdef PELORCAST_TEST_PACKAGE_KIND
  run.app->updates.configure(UpdateSettings::from_environment(PELORCAST_TEST_PACKAGE_KIND));
#endif
  std::error_code ec;
  run.self = std::filesystem::read_symlink("/proc/self/exe", ec);
  run.app->updates.restart = [&run] { restart_after_update(run); };
  run.shell->attach(run.app);
  register_app_scheme();

  g_signal_connect(run.application, "command-line", G_CALLBACK(on_command_line), &run);
  g_unix_signal_add(SIGTERM, on_quit_signal, &run);
  g_unix_signal_add(SIGINT, on_quit_signal, &run);
  int code = g_application_run(G_APPLICATION(run.application), argc, argv);

  if (run.set_up) on_final_exit(*run.app);
  if (run.restart && !run.self.empty()) start_again(run, argv[0]);
  std::fflush(nullptr);
  // Readers of the host's output may still hold the app: end here, without
  // running destructors under them.
  ::_exit(code);
}
