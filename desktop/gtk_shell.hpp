// The window system of the app on GTK 3 and WebKitGTK: one GtkWindow with
// one web view per label, the app's own scheme for the loading page, the
// new-window rule (http and https go to the system's opener, nothing opens
// in the app), the microphone only for the host's own origin, the window
// events handed to the core, desktop notifications (the freedesktop
// notification service over GDBus), the launcher badge (libunity, opened at
// run time) and the save dialog.
//
// Thread safety: GTK is touched only on the UI thread. Every WindowSystem
// call made from another thread is handed to the UI thread and waited for;
// `post` never waits.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "app.hpp"

namespace ax::desktop {

class GtkShell : public WindowSystem {
 public:
  explicit GtkShell(GtkApplication* application);

  // Set once, before the first window is made.
  void attach(std::shared_ptr<App> app) { app_ = std::move(app); }

  bool exists(const std::string& label) override;
  std::optional<bool> focused(const std::string& label) override;
  std::optional<bool> visible(const std::string& label) override;
  std::optional<bool> minimised(const std::string& label) override;
  std::optional<WindowGeometry> geometry(const std::string& label) override;
  std::vector<Monitor> monitors() override;
  std::optional<std::string> build(const std::string& label, const std::string& address,
                                   const Placement& placement) override;
  void load(const std::string& label, const std::string& address) override;
  void set_title(const std::string& label, const std::string& title) override;
  bool raise(const std::string& label, bool show) override;
  void hide(const std::string& label) override;
  void close(const std::string& label) override;
  void post(std::function<void()> work) override;
  void quit() override;
  void show_start_failure(const std::string& text) override;
  void notify(const std::string& title, const std::string& body) override;
  void set_badge(std::int64_t count) override;
  std::optional<std::filesystem::path> choose_save_path(const SaveDialog& dialog) override;

  struct Entry {
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
    GdkWindowState state{};
    std::string pending_script;  // run once the current page has loaded
  };
  // UI thread only.
  Entry* entry(const std::string& label);
  void forget(const std::string& label);
  App& app() { return *app_; }
  std::string host_url();

 private:
  GtkApplication* application_;
  std::shared_ptr<App> app_;
  std::map<std::string, Entry> windows_;
};

// Registers the app's own scheme on the default web context.
void register_app_scheme();

}  // namespace ax::desktop
