// Stand-ins for the desktop app's core tests: a window system that keeps
// its windows as records and logs what it was asked, and an output that
// keeps the app's standard output and error lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app.hpp"
#include "line_reader.hpp"

namespace ax::desktop::doubles {

struct FakeWindow {
  std::string address;
  std::string title;
  Placement placement;
  bool visible = true;
  bool focused = false;
  bool minimised = false;
  std::optional<WindowGeometry> geometry;
};

class FakeWindowSystem : public WindowSystem {
 public:
  std::mutex mu;
  std::map<std::string, FakeWindow> windows;
  std::vector<std::string> calls;  // "raise main", "close w2", ...
  std::vector<Monitor> screens{{0, 0, 1920, 1080}};
  std::map<std::string, std::string> build_errors;  // label -> error text
  std::vector<std::string> failures;
  int quits = 0;
  // Notifications shown as "title|body", badge counts set, save dialogs
  // shown; each dialog is answered by `save_answer` (none: cancelled).
  std::vector<std::string> notifications;
  std::vector<std::int64_t> badges;
  std::vector<SaveDialog> dialogs;
  std::optional<std::filesystem::path> save_answer;
  // Runs on each geometry question before it is answered, outside the
  // double's lock (to hold requests at that point).
  std::function<void()> on_geometry;

  bool exists(const std::string& label) override {
    std::lock_guard lock(mu);
    return windows.contains(label);
  }
  std::optional<bool> focused(const std::string& label) override { return field(label, &FakeWindow::focused); }
  std::optional<bool> visible(const std::string& label) override { return field(label, &FakeWindow::visible); }
  std::optional<bool> minimised(const std::string& label) override { return field(label, &FakeWindow::minimised); }
  std::optional<WindowGeometry> geometry(const std::string& label) override {
    if (on_geometry) on_geometry();
    std::lock_guard lock(mu);
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return it->second.geometry;
  }
  std::vector<Monitor> monitors() override {
    std::lock_guard lock(mu);
    return screens;
  }
  std::optional<std::string> build(const std::string& label, const std::string& address,
                                   const Placement& placement) override {
    std::lock_guard lock(mu);
    calls.push_back("build " + label);
    if (auto e = build_errors.find(label); e != build_errors.end()) return e->second;
    FakeWindow w;
    w.address = address;
    w.title = "Pelorcast";
    w.placement = placement;
    windows[label] = w;
    return std::nullopt;
  }
  void load(const std::string& label, const std::string& address) override {
    std::lock_guard lock(mu);
    calls.push_back("load " + label);
    if (auto it = windows.find(label); it != windows.end()) it->second.address = address;
  }
  void set_title(const std::string& label, const std::string& title) override {
    std::lock_guard lock(mu);
    if (auto it = windows.find(label); it != windows.end()) it->second.title = title;
  }
  bool raise(const std::string& label, bool show) override {
    std::lock_guard lock(mu);
    calls.push_back(std::string(show ? "raise " : "focus ") + label);
    auto it = windows.find(label);
    if (it == windows.end()) return false;
    it->second.minimised = false;
    if (show) it->second.visible = true;
    return true;
  }
  void hide(const std::string& label) override {
    std::lock_guard lock(mu);
    calls.push_back("hide " + label);
    if (auto it = windows.find(label); it != windows.end()) it->second.visible = false;
  }
  void close(const std::string& label) override {
    std::lock_guard lock(mu);
    calls.push_back("close " + label);
  }
  // Work for the UI thread runs at once here.
  void post(std::function<void()> work) override { work(); }
  void quit() override {
    std::lock_guard lock(mu);
    ++quits;
  }
  void show_start_failure(const std::string& text) override {
    std::lock_guard lock(mu);
    failures.push_back(text);
  }
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mu);
    notifications.push_back(title + "|" + body);
  }
  void set_badge(std::int64_t count) override {
    std::lock_guard lock(mu);
    badges.push_back(count);
  }
  std::optional<std::filesystem::path> choose_save_path(const SaveDialog& dialog) override {
    std::lock_guard lock(mu);
    dialogs.push_back(dialog);
    return save_answer;
  }

  void add(const std::string& label, FakeWindow w = {}) {
    std::lock_guard lock(mu);
    windows[label] = std::move(w);
  }
  FakeWindow window(const std::string& label) {
    std::lock_guard lock(mu);
    return windows.at(label);
  }
  std::vector<std::string> call_log() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  std::optional<bool> field(const std::string& label, bool FakeWindow::*member) {
    std::lock_guard lock(mu);
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return it->second.*member;
  }
};

class RecordingOutput : public AppOutput {
 public:
  void out_line(std::string_view line) override { add(out_, line); }
  void err_line(std::string_view line) override { add(err_, line); }
  std::vector<std::string> out() { return copy(out_); }
  std::vector<std::string> err() { return copy(err_); }
  // Waits (polling) until `pred` holds for the lines; false after `limit`.
  bool wait_for(const std::function<bool(RecordingOutput&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(*this)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  void add(std::vector<std::string>& to, std::string_view line) {
    std::lock_guard lock(mu_);
    to.emplace_back(line);
  }
  std::vector<std::string> copy(const std::vector<std::string>& from) {
    std::lock_guard lock(mu_);
    return from;
  }
  std::mutex mu_;
  std::vector<std::string> out_, err_;
};

inline bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace ax::desktop::doubles

namespace ax::desktop::doubles {

// The host's standard input as the app writes it: a pipe whose write end
// is put into the app's `Sidecar`, read by a thread that keeps the lines.
class HostInput {
 public:
  explicit HostInput(App& app) : seen_(std::make_shared<Seen>()) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    app.sidecar.fill(::getpid(), fds[1]);
    // Ends when the app's Sidecar closes the write end.
    std::thread([seen = seen_, fd = fds[0]] {
      LineReader reader(fd);
      while (auto line = reader.next_line()) {
        std::lock_guard lock(seen->mu);
        seen->lines.push_back(std::move(*line));
      }
    }).detach();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(seen_->mu);
    return seen_->lines;
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  struct Seen {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Seen> seen_;
};

// An app over the fake window system, with windows.json in `dir`.
struct TestApp {
  explicit TestApp(const std::filesystem::path& dir, std::vector<Win> saved = {{"main", "", "", std::nullopt}})
      : app(std::make_shared<App>(dir / "windows.json", std::move(saved), ui, output)) {}
  // A started host is stopped, and the app's threads (which hold the app
  // and reach `ui` and `output` through it) are let finish first.
  ~TestApp() {
    app->sidecar.stop_host(std::chrono::seconds(2));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  FakeWindowSystem ui;
  RecordingOutput output;
  std::shared_ptr<App> app;
};

}  // namespace ax::desktop::doubles
