/*
 * Runs the app's windows and web views on the GTK main loop. Calls from other threads pass through
 * on_ui, which waits for the result, or post, which queues the work and returns. build stores an
 * Entry under the window's label and connects the signals; each handler gets a Tag and finds its
 * window again through that label, until on_destroy drops the entry. The map of entries has no
 * lock, because it is touched on the UI thread alone. The save dialog reverses the usual
 * direction: a worker waits on a promise that the dialog's response fulfils.
 */
#include "gtk_shell.hpp"

#include <dlfcn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <future>
#include <thread>

#include "common/process.hpp"
#include "page_rules.hpp"
#include "window_actions.hpp"

namespace ax::desktop {

namespace {

// Runs `work` on the UI thread and gives its result; at once when called
// there already.
template <class F>
auto on_ui(F&& work) -> decltype(work()) {
  using R = decltype(work());
  // The thread that runs the main loop owns this context. Queuing the work from there and then
  // waiting would hang, since the loop could not turn to run it.
  if (g_main_context_is_owner(g_main_context_default())) return work();
  std::packaged_task<R()> task(std::forward<F>(work));
  auto result = task.get_future();
  // A C callback takes one plain pointer and a packaged_task can only be moved, so the task lives
  // on the heap until the callback deletes it. An exception from `work` is stored in the future
  // and rethrown to the caller, not thrown through GLib.
  auto* heap = new std::packaged_task<R()>(std::move(task));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<std::packaged_task<R()>*>(data);
        (*t)();
        delete t;
        return G_SOURCE_REMOVE;
      },
      heap);
  // The wait keeps the caller's locals alive while `work` uses them by reference. A caller must
  // not hold a lock that the UI thread may want, or both threads wait for each other.
  return result.get();
}

// What a signal handler needs to find its window. It holds the label, not an Entry pointer, so a
// handler that runs after the entry is gone gets null from entry() instead of a stale pointer.
// `shell` is not owned and must outlive the connections.
struct Tag {
  GtkShell* shell;
  std::string label;
};

// GLib calls this when it lets go of a connection's closure, which ends the life of that
// connection's Tag.
void free_tag(gpointer data, GClosure*) { delete static_cast<Tag*>(data); }

// Hands an address to the desktop's opener; its standard streams go to the
// null device and a short-lived thread reaps it.
void open_with_system(const std::string& address) {
  SpawnSpec spec;
  spec.program = "xdg-open";
  spec.args = {address};
  spec.pipe_stdout = false;
  spec.pipe_stderr = false;
  auto child = spawn_child(spec);
  if (!child) return;
  std::thread([pid = child->pid] {
    int status = 0;
    // A signal can interrupt the wait; trying again on EINTR keeps the child from staying behind
    // as a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// A missing address, or one that opens_in_system_browser turns down, is dropped without a message.
void hand_new_window_address(const char* uri) {
  if (uri && opens_in_system_browser(uri)) open_with_system(uri);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves other decisions, such as ordinary navigation within the view, to WebKit's default
  // handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  hand_new_window_address(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  // The address has been dealt with above, so WebKit is told to drop the request; TRUE stops
  // further handlers from deciding it again.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returning null tells WebKit that no view was made, so a script that asks for a new window gets
// none inside the app.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  hand_new_window_address(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

// Grants a request when it is for user media and the view's current page passes media_allowed
// against the host's address. Every other kind of request is denied, and TRUE on both paths tells
// WebKit that the answer has been given.
gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* tag = static_cast<Tag*>(data);
  const char* page = webkit_web_view_get_uri(view);
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && page && media_allowed(page, tag->shell->host_url())) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  // Just refused media requests are logged; other kinds are denied silently. The log names the
  // page's origin rather than its full address, which may carry a token.
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    tag->shell->app().output.err_line("refused the microphone to " + web_origin(page ? page : "").value_or("a page"));
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

// Waits for the finished event because a script run earlier could act on a document that is about
// to be replaced. The script stays in the entry after it has run, so a reload runs it again;
// load() is what clears it.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* tag = static_cast<Tag*>(data);
  auto* e = tag->shell->entry(tag->label);
  if (e && !e->pending_script.empty()) {
    webkit_web_view_evaluate_javascript(view, e->pending_script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  if (env_switch("PELORCAST_LOG_PAGES")) {
    const char* uri = webkit_web_view_get_uri(view);
    // The address can have a "t=" query value, which redact_token blanks before the line is
    // written.
    tag->shell->app().output.err_line("window " + tag->label + " shows " + redact_token(uri ? uri : ""));
  }
}

// FALSE lets GTK carry on with its own handling of the move or resize.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* tag = static_cast<Tag*>(data);
  on_window_moved(tag->shell->app(), tag->label);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* tag = static_cast<Tag*>(data);
  on_window_focused(tag->shell->app(), tag->label);
  return FALSE;
}

// Keeps the newest state flags in the entry; minimised() and geometry() read them from there.
gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* tag = static_cast<Tag*>(data);
  if (auto* e = tag->shell->entry(tag->label)) e->state = event->new_window_state;
  return FALSE;
}

// The two meanings are opposite: when on_close_requested says yes, FALSE lets GTK destroy the
// window; when it says no, TRUE stops the event and the window stays.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* tag = static_cast<Tag*>(data);
  return on_close_requested(tag->shell->app(), tag->label) ? FALSE : TRUE;
}

// From here on entry() gives null for the label, and build may use the label again.
void on_destroy(GtkWidget*, gpointer data) {
  auto* tag = static_cast<Tag*>(data);
  tag->shell->forget(tag->label);
}

// Answers "/" and "/index.html" with the loading page and any other path with a not-found error.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path != "/index.html" && path != "/") {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    // WebKit keeps its own copy of the error, so this one is freed here.
    g_error_free(error);
    return;
  }
  std::string_view page = loading_page();
  // The stream reads the page's bytes in place and has no free function, so loading_page() must
  // return text that outlives the request.
  GInputStream* stream = g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.size()));
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(loading_page_csp()).c_str());
  // The response takes over the headers, which is why they are not released below with the
  // response and the stream.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The launcher entry's calls of libunity, found once when the library is
// installed.
struct Unity {
  void* (*entry_for)(const char* desktop_id) = nullptr;
  void (*set_count)(void* entry, gint64 count) = nullptr;
  void (*set_count_visible)(void* entry, gboolean visible) = nullptr;
};

// The static is filled on the first call, and C++ makes that initialisation happen once even with
// several threads. The library stays loaded because the pointers lead into it.
const Unity* unity() {
  static const Unity found = [] {
    Unity u;
    void* lib = ::dlopen("libunity.so.9", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return u;
    u.entry_for = reinterpret_cast<decltype(u.entry_for)>(::dlsym(lib, "unity_launcher_entry_get_for_desktop_id"));
    u.set_count = reinterpret_cast<decltype(u.set_count)>(::dlsym(lib, "unity_launcher_entry_set_count"));
    u.set_count_visible =
        reinterpret_cast<decltype(u.set_count_visible)>(::dlsym(lib, "unity_launcher_entry_set_count_visible"));
    // One missing function clears all three, so a set `entry_for` is enough to show that the
    // others can be called.
    if (!u.entry_for || !u.set_count || !u.set_count_visible) u = Unity{};
    return u;
  }();
  return found.entry_for ? &found : nullptr;
}

using ChosenPath = std::promise<std::optional<std::filesystem::path>>;

// Any answer other than accept, such as cancelling or closing the dialog, leaves `path` empty,
// which the waiting worker receives as nullopt.
void on_save_response(GtkDialog* dialog, int response, gpointer data) {
  auto* chosen = static_cast<ChosenPath*>(data);
  std::optional<std::filesystem::path> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = std::filesystem::path(name);
      g_free(name);
    }
  }
  // The promise must be fulfilled before the dialog is destroyed: destroying it releases the
  // signal's closure, and that deletes the promise.
  chosen->set_value(std::move(path));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Each connection gets a Tag of its own, so GLib can free them one by one in any order.
template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, GtkShell* shell, const std::string& label) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), new Tag{shell, label}, free_tag, GConnectFlags(0));
}

}  // namespace

// Has to run before a view loads an address of this scheme, or WebKit has no handler for it.
void register_app_scheme() {
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), std::string(kAppScheme).c_str(),
                                         serve_app_scheme, nullptr, nullptr);
}

GtkShell::GtkShell(GtkApplication* application) : application_(application) {}

// The pointer stays good while other windows come and go, since a map does not move its elements,
// but not past forget() for the same label.
GtkShell::Entry* GtkShell::entry(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

void GtkShell::forget(const std::string& label) { windows_.erase(label); }

// Empty until the host's address is known.
std::string GtkShell::host_url() {
  return app_->windows.with([](WindowsData& d) { return d.host_url.value_or(""); });
}

bool GtkShell::exists(const std::string& label) {
  return on_ui([&] { return entry(label) != nullptr; });
}

std::optional<bool> GtkShell::focused(const std::string& label) {
  return on_ui([&]() -> std::optional<bool> {
    auto* e = entry(label);
    if (!e) return std::nullopt;
    return gtk_window_is_active(GTK_WINDOW(e->window)) != FALSE;
  });
}

std::optional<bool> GtkShell::visible(const std::string& label) {
  return on_ui([&]() -> std::optional<bool> {
    auto* e = entry(label);
    if (!e) return std::nullopt;
    return gtk_widget_get_visible(e->window) != FALSE;
  });
}

std::optional<bool> GtkShell::minimised(const std::string& label) {
  return on_ui([&]() -> std::optional<bool> {
    auto* e = entry(label);
    if (!e) return std::nullopt;
    return (e->state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

// None for an unknown label, and also before the window is realized, when it has no window-system
// surface to measure.
std::optional<WindowGeometry> GtkShell::geometry(const std::string& label) {
  return on_ui([&]() -> std::optional<WindowGeometry> {
    auto* e = entry(label);
    if (!e || !gtk_widget_get_realized(e->window)) return std::nullopt;
    // GTK 3 gives positions and sizes in logical pixels already.
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(e->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(e->window), &w, &h);
    WindowGeometry g;
    // Stays 1 because the numbers below are logical pixels and need no further scaling.
    g.scale = 1;
    g.x = x;
    g.y = y;
    g.w = w;
    g.h = h;
    g.minimised = (e->state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    g.fullscreen = (e->state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return g;
  });
}

std::vector<Monitor> GtkShell::monitors() {
  return on_ui([] {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkRectangle r;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
      out.push_back(Monitor{double(r.x), double(r.y), double(r.width), double(r.height)});
    }
    return out;
  });
}

// The result is the error text, so nullopt means that the window was made.
std::optional<std::string> GtkShell::build(const std::string& label, const std::string& address,
                                           const Placement& placement) {
  return on_ui([&]() -> std::optional<std::string> {
    // Comes before anything is created: storing a second window under this label would overwrite
    // the first one's entry and leave that window out of reach.
    if (entry(label)) return "a window " + label + " is open already";
    GtkWidget* window = gtk_application_window_new(application_);
    if (!window) return std::string("the window could not be made");
    gtk_window_set_title(GTK_WINDOW(window), std::string(kProductTitle).c_str());
    GdkGeometry hints{};
    hints.min_width = int(kMinWidth);
    hints.min_height = int(kMinHeight);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    // The casts cut off fractions: a width of 1200.7 becomes 1200.
    gtk_window_set_default_size(GTK_WINDOW(window), int(placement.w), int(placement.h));
    if (placement.position) {
      gtk_window_move(GTK_WINDOW(window), int(placement.position->first), int(placement.position->second));
    } else {
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    }

    GtkWidget* view = webkit_web_view_new();
    // The web client dictates through the microphone; which page may use it
    // is decided per request (on_permission).
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_media_stream(settings, TRUE);
    // The engine's stand-in microphone, for a computer without one.
    if (env_switch("PELORCAST_MOCK_MEDIA")) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Stored before the signals are connected and the page is loaded, so that the first events
    // already find their entry.
    windows_[label] = Entry{window, view, GdkWindowState{}, {}};

    connect(view, "decide-policy", on_decide_policy, this, label);
    connect(view, "create", on_create, this, label);
    connect(view, "permission-request", on_permission, this, label);
    connect(view, "load-changed", on_load_changed, this, label);
    connect(window, "configure-event", on_configure, this, label);
    connect(window, "focus-in-event", on_focus_in, this, label);
    connect(window, "window-state-event", on_state, this, label);
    connect(window, "delete-event", on_delete, this, label);
    connect(window, "destroy", on_destroy, this, label);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
    // Showing a window does not show its children in GTK 3, so the view needs its own call. With
    // PELORCAST_HIDDEN on, the page still loads and the entry exists, but the window stays unseen.
    gtk_widget_show(view);
    if (!env_switch("PELORCAST_HIDDEN")) gtk_widget_show(window);
    return std::nullopt;
  });
}

void GtkShell::load(const std::string& label, const std::string& address) {
  on_ui([&] {
    if (auto* e = entry(label)) {
      // A start-failure script meant for the old page must not run again on the new one when it
      // finishes loading.
      e->pending_script.clear();
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(e->view), address.c_str());
    }
  });
}

void GtkShell::set_title(const std::string& label, const std::string& title) {
  on_ui([&] {
    if (auto* e = entry(label)) gtk_window_set_title(GTK_WINDOW(e->window), title.c_str());
  });
}

// False means that no window has this label. Presenting a window would also show it, so a hidden
// one is presented just when `show` is true.
bool GtkShell::raise(const std::string& label, bool show) {
  return on_ui([&] {
    auto* e = entry(label);
    if (!e) return false;
    gtk_window_deiconify(GTK_WINDOW(e->window));
    if (show || gtk_widget_get_visible(e->window)) gtk_window_present(GTK_WINDOW(e->window));
    return true;
  });
}

void GtkShell::hide(const std::string& label) {
  on_ui([&] {
    if (auto* e = entry(label)) gtk_widget_hide(e->window);
  });
}

// Acts like the window's close button: GTK sends a delete event, so on_delete can still refuse,
// and the entry goes when the window is destroyed.
void GtkShell::close(const std::string& label) {
  on_ui([&] {
    if (auto* e = entry(label)) gtk_window_close(GTK_WINDOW(e->window));
  });
}

// Queues the work even when called on the UI thread, so it runs after the current callback has
// returned. GLib frees the copy through the last argument once the source is removed.
void GtkShell::post(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::quit() {
  post([this] { g_application_quit(G_APPLICATION(application_)); });
}

void GtkShell::show_start_failure(const std::string& text) {
  // The JSON form of the text doubles as a JavaScript string literal, so quotes and line breaks in
  // it do not end the string. Setting textContent shows any markup as plain characters.
  std::string script = "document.body.textContent = 'Pelorcast could not start: ' + " + dump_compact(Json(text)) + ";";
  post([this, script] {
    auto* e = entry("main");
    if (!e) return;
    // The loading page may still be on its way: run it again once loaded.
    e->pending_script = script;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(e->view), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

}  // namespace ax::desktop

namespace ax::desktop {

void GtkShell::notify(const std::string& title, const std::string& body) {
  // D-Bus strings must be valid UTF-8, and GLib does not accept others in a variant, so such a
  // notification is dropped.
  if (!g_utf8_validate(title.c_str(), -1, nullptr) || !g_utf8_validate(body.c_str(), -1, nullptr)) return;
  post([title, body] {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GVariantBuilder actions, hints;
    // g_variant_new takes the contents of both builders when the message is put together, so they
    // need no clearing afterwards.
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // No actions: clicking the notification does nothing in the app. The
    // answer (the notification's id) is not needed, nor is a failure.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", std::string(kProductTitle).c_str(), 0u, "", title.c_str(),
                                         body.c_str(), &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    // The pending call holds its own reference to the connection, so this one can go before the
    // message is answered.
    g_object_unref(bus);
  });
}

// A count of 3 is set and shown; 0 or less hides the badge and leaves the old number unset.
// Without the library nothing happens.
void GtkShell::set_badge(std::int64_t count) {
  on_ui([count] {
    const Unity* u = unity();
    if (!u) return;
    void* launcher = u->entry_for((std::string(kAppId) + ".desktop").c_str());
    if (!launcher) return;
    if (count > 0) u->set_count(launcher, count);
    u->set_count_visible(launcher, count > 0);
  });
}

// Called from a worker, never from the UI thread (which it waits for).
std::optional<std::filesystem::path> GtkShell::choose_save_path(const SaveDialog& d) {
  // The worker keeps the future while the promise passes to the dialog's "response" connection,
  // whose free function deletes it. If the dialog is destroyed unanswered, the promise dies
  // unfulfilled and get() throws the future_error caught below.
  auto* chosen = new ChosenPath;
  auto result = chosen->get_future();
  post([this, d, chosen] {
    // The main window may be gone by now; the dialog then opens without a parent.
    auto* parent = entry("main");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        d.title.c_str(), parent ? GTK_WINDOW(parent->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, d.folder.c_str());
    gtk_file_chooser_set_current_name(chooser, d.name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, d.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, ("*." + d.extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_save_response), chosen,
                          [](gpointer data, GClosure*) { delete static_cast<ChosenPath*>(data); }, GConnectFlags(0));
    gtk_widget_show(dialog);
  });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the dialog went without an answer
  }
}

}  // namespace ax::desktop
