/*
 * Runs the application window on a GTK main loop and carries traffic between the shell and the
 * page in its WebKit view. Page messages are checked for origin, nesting and shape, go to the
 * shell and come back through a one-shot reply; events travel the other way in batches. Replies,
 * events and exit requests from other threads are posted to the main thread, where the GTK objects
 * are used. Window close, menu, signals and exit requests normally meet in quit(), which stops the
 * loop; run() then shuts the shell down, drains the main queue and destroys the window.
 */
#include "shell/platform/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "config/app.hpp"
#include "core/log.hpp"
#include "platform/termination.hpp"
#include "shell/gtk_bridge_js.hpp"
#include "shell/gtk_icons.hpp"
#include "shell/platform/gtk/event_queue.hpp"
#include "shell/platform/gtk/gobject_ptr.hpp"
#include "shell/platform/gtk/languages.hpp"
#include "shell/platform/gtk/main_thread.hpp"
#include "shell/platform/gtk/navigation.hpp"
#include "shell/platform/gtk/rendering.hpp"
#include "shell/platform/gtk/ui_files.hpp"
#include "shell/run.hpp"

namespace veltra {

using namespace gtk;

namespace {

constexpr const char* kMessageHandler = "veltra";
constexpr const char* kMenuIdKey = "veltra-menu-id";
// The question before quitting went away because its reason did (not a button of its own).
constexpr gint kResponseNoLongerNeeded = 1;

// With the replace handler, invalid UTF-8 becomes a replacement character where dump() would
// otherwise throw. That matters here because finish() serialises through this function and is also
// called from a destructor, where an exception would end the process.
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The page's side of the bridge, told which events are states.
std::string bridge_script(const std::vector<std::string>& state_events) {
  constexpr std::string_view kPlaceholder = "/*STATE_EVENTS*/[]";
  std::string script(embedded::kBridgeJs);
  // The first occurrence of the marker is replaced by a JSON array: state events a and b turn it
  // into ["a","b"], and an empty list leaves []. A script without the marker is returned
  // unchanged.
  const auto at = script.find(kPlaceholder);
  if (at != std::string::npos) {
    script.replace(at, kPlaceholder.size(), json_text(Json(state_events)));
  }
  return script;
}

// The page's pending promise for one bridge message. Answered once, from any thread; the
// answer travels to the main thread, where the WebKit objects live.
class PageReply {
 public:
  // Takes its own references to both WebKit objects, because the answer may come long after the
  // signal handler that supplied them has returned.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : refs_(std::make_shared<Refs>(reply, context)) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  // If the last holder of the reply goes away without answering, the page's promise is still
  // settled, with an error. After a normal answer the flag in finish() makes this a no-op.
  ~PageReply() { finish(fail(std::string("the call ended without a reply"))); }

  void finish(const CommandResult& result) {
    // The exchange lets one caller through even when two threads answer at once. The loser returns
    // before touching refs_, which the winner is about to move from.
    if (answered_.exchange(true)) return;
    Json envelope;
    // Both outcomes go back as an ordinary return value holding JSON text, {"ok": ...} or {"err":
    // ...}, so the page tells success from failure by the key.
    if (result) {
      envelope["ok"] = *result;
    } else {
      envelope["err"] = result.error();
    }
    // The job takes over the references and a finished text, so neither this object nor `result`
    // has to outlive finish(). The JSON is built on the calling thread; the JavaScript value is
    // created on the main thread.
    post_to_main([refs = std::move(refs_), text = json_text(envelope)] {
      GObjectPtr<JSCValue> value(jsc_value_new_string(refs->context, text.c_str()));
      webkit_script_message_reply_return_value(refs->reply, value.get());
    });
  }

 private:
  // Owns one reference to the reply and one to its context. Copying is disabled because a second
  // instance would release both again.
  struct Refs {
    Refs(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    Refs(const Refs&) = delete;
    Refs& operator=(const Refs&) = delete;
    ~Refs() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  std::shared_ptr<Refs> refs_;
  std::atomic<bool> answered_{false};
};

// Events for the page: queued from any thread, delivered in batches on the main thread with
// at most one evaluation in flight.
class PageEvents final : public EventSink, public std::enable_shared_from_this<PageEvents> {
 public:
  void emit(std::string_view event, const Json& payload) override {
    {
      // The payload is recorded before the event is queued, so a replay that runs in between may
      // send the state twice but does not leave it out. The lock ends before queue(), which takes
      // the queue's own lock.
      std::lock_guard lock(state_mutex_);
      if (state_events_.contains(event)) last_states_.insert_or_assign(std::string(event), payload);
    }
    queue(event, payload);
  }

  // The events whose latest payload is the current state (before the first one is emitted).
  void set_state_events(const std::vector<std::string>& events) {
    std::lock_guard lock(state_mutex_);
    state_events_ = {events.begin(), events.end()};
  }

  // A page that loads after a state changed gets the current states (main thread).
  void replay_state() {
    std::map<std::string, Json, std::less<>> states;
    {
      // Copies the states under the lock and queues them after releasing it, so that emitting
      // threads do not wait while the payloads are serialised. They go out in order of event name,
      // not in the order they were emitted.
      std::lock_guard lock(state_mutex_);
      states = last_states_;
    }
    for (const auto& [event, payload] : states)
      queue(event, payload);
  }

  // Main thread only.
  void attach(WebKitWebView* view) { view_ = view; }

 private:
  void queue(std::string_view event, const Json& payload) {
    // push() returns true when no delivery is pending, so a burst of events posts a single job.
    // The job holds a shared pointer, which keeps this object alive until it has run; the object
    // must therefore be owned by a shared_ptr.
    if (queue_.push(event, payload)) {
      post_to_main([self = shared_from_this()] { self->deliver(); });
    }
  }

  // Runs first as a posted job and then again from delivered() after each evaluation, until
  // nothing is left. If three events arrive while a script is running, their pushes schedule
  // nothing and the next pass sends the three in one script.
  void deliver() {
    std::string script = queue_.take_delivery();
    if (script.empty()) return;
    if (!view_) {
      // With no page to receive them, the batch just taken and anything added since are dropped.
      // Looping until an empty take is what resets the queue to idle; returning earlier would
      // leave it busy, and later pushes would not schedule a delivery.
      while (!queue_.take_delivery().empty()) {
      }
      return;
    }
    // A heap-allocated shared pointer carries ownership through WebKit's untyped callback
    // argument. It keeps this object alive during the evaluation, and delivered() takes it back
    // and frees it.
    auto self = std::make_unique<std::shared_ptr<PageEvents>>(shared_from_this());
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, &PageEvents::delivered,
                                        self.release());
  }

  static void delivered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<PageEvents>> self(
        static_cast<std::shared_ptr<PageEvents>*>(data));
    GErrorOwner error;
    // The result and a possible error are both discarded: a batch whose script failed is not sent
    // again. deliver() still has to run after a failure, or the queue would stay busy and events
    // would stop flowing.
    GObjectPtr<JSCValue> ignored(
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
    (*self)->deliver();
  }

  EventQueue queue_;
  // Not owned. destroy_window() sets it to null before the widget is destroyed, and deliver()
  // takes null as the sign to discard events.
  WebKitWebView* view_ = nullptr;
  std::mutex state_mutex_;
  // The transparent comparator lets emit() look up a string_view without first building a string.
  std::set<std::string, std::less<>> state_events_;
  std::map<std::string, Json, std::less<>> last_states_;
};

// A missing key and a value of another type both give nullopt, so callers report the two cases
// alike.
std::optional<std::string> string_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Returns a reference the caller must release, or null when the data cannot be decoded.
GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  GErrorOwner error;
  bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), error.out());
  // Closing comes even after a failed write, because a loader must be closed before its last
  // reference goes. It also completes the decoding, so the pixbuf is fetched only afterwards.
  bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!written || !closed) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // The loader owns the pixbuf and is released on return; the extra reference keeps the image
  // alive for the caller.
  return pixbuf ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

void set_window_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (auto png : {embedded::kIcon32Png, embedded::kIcon128Png}) {
    // An image that fails to decode is left out, and the window gets the icons that remain.
    if (GdkPixbuf* pixbuf = pixbuf_from_png(png)) icons = g_list_append(icons, pixbuf);
  }
  gtk_window_set_icon_list(window, icons);
  // The window keeps its own references to the icons, so both the list and the references taken
  // here are released.
  g_list_free_full(icons, g_object_unref);
}

class GtkBackend final : public ShellBackend {
 public:
  GtkBackend(GtkBackendOptions options, std::string start_url, std::string app_origin,
             std::optional<std::filesystem::path> ui_dir, std::filesystem::path executable_dir)
      : options_(std::move(options)),
        start_url_(std::move(start_url)),
        app_origin_(std::move(app_origin)),
        ui_dir_(std::move(ui_dir)),
        executable_dir_(std::move(executable_dir)),
        events_(std::make_shared<PageEvents>()) {}

  // Also covers a backend that never reached the end of run(). After a complete run the window
  // pointer is already null and this changes nothing.
  ~GtkBackend() override { destroy_window(); }

  std::shared_ptr<EventSink> events() override { return events_; }
  Status install_menu(const MenuBar& menu) override;
  Result<int> run(Shell& shell) override;
  void request_exit(int code) override;
  Result<Json> window_state() override;
  Status toggle_maximize() override;
  Result<std::optional<std::string>> choose_file(bool save, const std::string& title,
                                                 const std::string& suggested_name) override;

 private:
  void create_window();
  GtkWidget* create_web_view();
  void destroy_window();
  GtkWidget* build_menu_entry(const MenuEntry& entry);
  void quit(int code);
  // Window close and Quit: what the shell says against quitting now is put to the user first.
  void quit_at_users_request();
  // SIGTERM, SIGINT, SIGHUP: quits once nothing holds the app (a firmware update waits to be
  // answered first); an interrupt or terminate request while it waits quits at once, a hang-up
  // never does (a closing terminal may send several).
  void quit_on_signal(platform::TerminationRequest request);
  bool user_confirms_quit(const std::string& warning);
  // Keeps the question before quitting true while it is shown; the source to remove after it.
  guint watch_close_guard(GtkMessageDialog* dialog, const std::string& warning);
  bool showing_app() const;
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_ui_request(WebKitURISchemeRequest* request);
  void open_externally(const std::string& url);

  GtkBackendOptions options_;
  std::string start_url_;
  std::string app_origin_;
  std::optional<std::filesystem::path> ui_dir_;
  std::filesystem::path executable_dir_;
  std::shared_ptr<PageEvents> events_;
  // Jobs posted to the main loop check this before touching the backend.
  std::shared_ptr<GtkBackend*> alive_ = std::make_shared<GtkBackend*>(this);

  // Not owned. Null until run() sets it, which is why the quit paths test it before asking for
  // warnings or held work.
  Shell* shell_ = nullptr;
  // These two references are dropped after the destructor body has run, so the view that uses them
  // has been destroyed by then.
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GtkWidget* window_ = nullptr;  // ours until destroy_window; the rest belong to it
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;  // the window's; holds the menu's accelerators
  WebKitWebView* view_ = nullptr;
  // A menu installed before the window exists waits here; create_window() installs it and empties
  // this.
  std::optional<MenuBar> pending_menu_;
  struct LoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
  };
  std::unique_ptr<GMainLoop, LoopUnref> loop_;
  // Set once by quit() and not cleared again. It makes the first exit code final and tells run()
  // not to enter the loop if quitting began during start-up.
  bool exiting_ = false;
  guint hold_watch_ = 0;  // polls what holds the app after a signal
  int exit_code_ = 0;
};

Result<int> GtkBackend::run(Shell& shell) {
  shell_ = &shell;
  // Set before the window exists and before ready(), so that states emitted during start-up are
  // remembered and can be replayed once the page has loaded.
  events_->set_state_events(shell.state_events());
  g_set_prgname(config::kPackageName.data());
  g_set_application_name(config::kProductName.data());
  // Unlike gtk_init(), this returns false when no display can be opened instead of ending the
  // process, so the caller gets an error it can report.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail("error while running application: cannot open display " +
                std::string(display ? display : "(DISPLAY is not set)"));
  }
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  // SIGTERM, SIGINT and SIGHUP end the app as a window close does. The watcher outlives the
  // window: a request after it is gone finds no backend and is dropped (the app is ending).
  platform::watch_termination_requests(
      [alive = std::weak_ptr<GtkBackend*>(alive_)](platform::TerminationRequest request) {
        post_to_main([alive, request] {
          if (auto backend = alive.lock()) (*backend)->quit_on_signal(request);
        });
      });
  // The hold poll carries a raw pointer to this backend and asks the shell for its warning. It
  // must be gone before the shell shuts down, on the failure path as well as the normal one. An id
  // of 0 means there is no poll to remove.
  auto end_signal_watch = [this] {
    if (hold_watch_ != 0) g_source_remove(hold_watch_);
    hold_watch_ = 0;
  };
  create_window();
  if (auto ready = shell.ready(); !ready) {
    end_signal_watch();
    destroy_window();
    shell.shutdown();
    return fail("Failed to setup app: " + ready.error());
  }
  // quit() may already have been called by now, and at that point there was no running loop to
  // stop. Entering the loop after that would leave nothing to end it.
  if (!exiting_) g_main_loop_run(loop_.get());
  end_signal_watch();
  // The managed state (the HID actor's handle) goes first, then the window. What the actor and
  // the workers sent the page meanwhile (the board closing, late replies) is handed over on
  // this thread before the window goes.
  shell.shutdown();
  drain_main_queue();
  destroy_window();
  return exit_code_;
}

void GtkBackend::request_exit(int code) {
  // Going through the main queue makes this callable from other threads. The weak pointer expires
  // with the backend, so a job that runs too late does nothing. The shell's close warning is not
  // consulted on this path.
  post_to_main([alive = std::weak_ptr<GtkBackend*>(alive_), code] {
    if (auto backend = alive.lock()) (*backend)->quit(code);
  });
}

void GtkBackend::quit_at_users_request() {
  // A missing shell and a shell without a warning both lead straight to quit(0). If the user
  // chooses to stay, nothing has been changed yet, so the app simply goes on.
  if (auto warning = shell_ ? shell_->close_warning() : std::nullopt) {
    if (!user_confirms_quit(*warning)) return;
  }
  quit(0);
}

void GtkBackend::quit_on_signal(platform::TerminationRequest request) {
  if (exiting_) return;
  const std::string work = shell_ ? shell_->held_by() : std::string();
  const bool held = !work.empty();
  // A nonzero id means that an earlier signal is already waiting. If the work ended just before
  // this request, nothing is done here either: the poll quits at its next tick, about 50 ms away
  // at most when the main loop is free, once there is no close warning.
  if (hold_watch_ != 0) {
    // The user insists; a hang-up is nobody insisting.
    if (held && request != platform::TerminationRequest::HangUp) end_process_now(0, work);
    return;
  }
  if (!held) {
    quit(0);
    return;
  }
  log_line(shutdown_wait_line(work));
  constexpr guint kHoldPollMs = 50;
  hold_watch_ = g_timeout_add(
      kHoldPollMs,
      +[](gpointer self) -> gboolean {
        auto* backend = static_cast<GtkBackend*>(self);
        if (backend->shell_->close_warning()) return G_SOURCE_CONTINUE;
        // Returning G_SOURCE_REMOVE destroys this source, so the id is cleared first. Otherwise
        // run() would later try to remove a source that no longer exists.
        backend->hold_watch_ = 0;
        backend->quit(0);
        return G_SOURCE_REMOVE;
      },
      this);
}

// What the question says can stop being true while it is shown (the update ends): the question
// then goes by itself and the app stays, showing the update's result; quitting is free again.
// A reason that changes is shown as it is now.
guint GtkBackend::watch_close_guard(GtkMessageDialog* dialog, const std::string& warning) {
  // Lives on the heap and belongs to the timeout source, whose destroy callback frees it when the
  // source is removed. `shown` holds the text now on screen, so the label is rewritten only when
  // the warning changes.
  struct Watch {
    GtkBackend* backend;
    GtkMessageDialog* dialog;
    std::string shown;
  };
  constexpr guint kGuardPollMs = 100;
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, kGuardPollMs,
      +[](gpointer data) -> gboolean {
        auto* watch = static_cast<Watch*>(data);
        const auto now = watch->backend->shell_->close_warning();
        if (!now) {
          // The response makes gtk_dialog_run() return in user_confirms_quit(), which then removes
          // this source by its id. Removing it here as well would make that id stale.
          gtk_dialog_response(GTK_DIALOG(watch->dialog), kResponseNoLongerNeeded);
          return G_SOURCE_CONTINUE;  // removed with the dialog
        }
        if (*now != watch->shown) {
          watch->shown = *now;
          // The warning is passed as an argument, not as the format, so a percent sign in it
          // appears as written.
          gtk_message_dialog_format_secondary_text(watch->dialog, "%s", now->c_str());
        }
        return G_SOURCE_CONTINUE;
      },
      std::make_unique<Watch>(Watch{this, dialog, warning}).release(),
      +[](gpointer data) { std::unique_ptr<Watch>(static_cast<Watch*>(data)); });
}

bool GtkBackend::user_confirms_quit(const std::string& warning) {
  const std::string title = "Quit " + std::string(config::kProductName) + "?";
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", warning.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Keep Running", GTK_RESPONSE_CANCEL, "_Quit Anyway",
                         GTK_RESPONSE_ACCEPT, nullptr);
  // Staying is the default: Enter or Escape keeps the app running.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  const guint guard_watch = watch_close_guard(GTK_MESSAGE_DIALOG(dialog), warning);
  // Runs a nested main loop: posted jobs, page events and the guard's timer go on while the
  // question is open, so state can change before this returns.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  // The watch holds a plain pointer to the dialog, so its timer must go before the dialog is
  // destroyed.
  g_source_remove(guard_watch);
  gtk_widget_destroy(dialog);
  // Only the explicit Quit Anyway counts as consent. Keep Running, Escape, closing the dialog and
  // the guard's own response all come out as false.
  if (response == GTK_RESPONSE_ACCEPT) return true;
  gtk_window_present(GTK_WINDOW(window_));  // the keyboard goes back to the page
  return false;
}

void GtkBackend::quit(int code) {
  // The first request wins: quit(0) followed by quit(3) still exits with 0. When the loop is not
  // running yet, the flag alone is enough, because run() checks it before starting the loop.
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  if (loop_ && g_main_loop_is_running(loop_.get())) g_main_loop_quit(loop_.get());
}

void GtkBackend::create_window() {
  // The page starts loading first: WebKit's web process starts up while the window is built.
  GtkWidget* web_view = create_web_view();
  webkit_web_view_load_uri(view_, start_url_.c_str());

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config::kWindowTitle.data());
  gtk_window_set_default_size(window, config::kWindowWidth, config::kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = config::kWindowMinWidth;
  hints.min_height = config::kWindowMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, TRUE);
  set_window_icons(window);
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkBackend*>(self)->quit_at_users_request();
                     // TRUE stops GTK's default handling, which would destroy the window at once.
                     // It stays up if the user declines, and otherwise until run() has shut the
                     // shell down.
                     return TRUE;
                   }),
                   this);

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  // Packed at the end with expansion, the page takes the space that is left and the start of the
  // box stays free for the menu bar.
  gtk_box_pack_end(GTK_BOX(box_), web_view, TRUE, TRUE, 0);
  // box_ is set by now, so this call builds the bar instead of storing the menu again.
  if (pending_menu_) {
    (void)install_menu(*pending_menu_);
    pending_menu_.reset();
  }
  gtk_widget_show_all(window_);
}

// Languages, the URI scheme and the user scripts are set up before the view exists, and so before
// create_window() loads the first address: that page must already find its scheme handler and the
// bridge. The widget comes back with a floating reference, which the box takes over when it is
// packed.
GtkWidget* GtkBackend::create_web_view() {
  if (options_.automation) {
    // A WebDriver session starts fresh each time: nothing is kept on disk.
    context_.reset(webkit_web_context_new_ephemeral());
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(
        context_.get(), "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, config::kPackageName.data());
          webkit_application_info_set_version(info, 1, 0, 0);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer backend) {
                             // The automation session is given the existing view, so it drives the
                             // app's real window instead of a second one.
                             return static_cast<GtkBackend*>(backend)->view_;
                           }),
                           self);
        }),
        this);
  } else {
    std::string data = std::string(g_get_user_data_dir()) + "/" + config::kIdentifier.data();
    std::string cache = std::string(g_get_user_cache_dir()) + "/" + config::kIdentifier.data();
    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    // The context holds its own reference to the data manager, so the local one may go at the end
    // of this block.
    context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  }

  std::vector<std::string> locale_names;
  for (const gchar* const* name = g_get_language_names(); *name; ++name) {
    locale_names.emplace_back(*name);
  }
  std::vector<std::string> languages = page_languages(locale_names);
  // These pointers borrow from `languages`, which must stay unchanged until the context has read
  // them. The closing null marks the end of the array.
  std::vector<const gchar*> language_list;
  for (const auto& language : languages)
    language_list.push_back(language.c_str());
  language_list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context_.get(), language_list.data());

  // The UI's own scheme: a secure context that may use fetch and module scripts. Not "local":
  // that breaks module scripts of the scheme's own origin.
  std::string scheme(config::kUiScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(
      context_.get(), scheme.c_str(),
      +[](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkBackend*>(self)->on_ui_request(request);
      },
      this, nullptr);

  content_.reset(webkit_user_content_manager_new());
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
  };
  // The bridge is added ahead of the shell's own scripts. They are injected at document start,
  // before the page's code runs, and only into the top frame, so embedded frames do not get them.
  add_script(bridge_script(shell_->state_events()));
  for (const auto& script : shell_->page_scripts())
    add_script(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                         kMessageHandler, nullptr);
  // The part after the double colon must equal kMessageHandler, or messages from the page would
  // not reach this handler. Returning TRUE tells WebKit that the reply is taken care of; it may be
  // sent after the handler has returned.
  g_signal_connect(content_.get(), "script-message-with-reply-received::veltra",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<GtkBackend*>(self)->on_script_message(value, reply);
                     return TRUE;
                   }),
                   this);

  // The context, content manager and automation flag can be given only at construction, so the
  // view is made with g_object_new().
  GtkWidget* widget = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", content_.get(),
      "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  view_ = WEBKIT_WEB_VIEW(widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, options_.dev_url.has_value());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without a GPU, compositing would go through software GL: memory and start-up for nothing.
  if (!has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     static_cast<GtkBackend*>(self)->on_navigation(decision, type);
                     return TRUE;
                   }),
                   this);
  // WebDriver ends its session (or the page closes itself): the app ends as on window close.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     // Goes directly to quit(), so no close warning is shown here.
                     static_cast<GtkBackend*>(self)->quit(0);
                   }),
                   this);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
        log_line("[WINDOW] the web process ended; reloading the UI");
        // The same view is used again, so its user scripts apply to the reloaded page, and the
        // load-changed handler replays the states when it finishes.
        webkit_web_view_load_uri(view, static_cast<GtkBackend*>(self)->start_url_.c_str());
      }),
      this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* backend = static_cast<GtkBackend*>(self);
                     // Applies to reloads as well as the first load. A page of another origin gets
                     // no states.
                     if (event == WEBKIT_LOAD_FINISHED && backend->showing_app()) {
                       backend->events_->replay_state();
                     }
                   }),
                   this);
  events_->attach(view_);
  return widget;
}

void GtkBackend::destroy_window() {
  // Detaching comes first, so that a delivery still in the main queue finds no view and drops its
  // events. The method may run twice: with the pointers cleared, a second call has nothing left to
  // destroy.
  events_->attach(nullptr);
  if (window_) gtk_widget_destroy(window_);
  window_ = nullptr;
  // The remaining widgets went with the window. Clearing this pointer also makes a later
  // install_menu() store its menu instead of touching a destroyed box.
  box_ = nullptr;
  menu_bar_ = nullptr;
  accel_group_ = nullptr;
  view_ = nullptr;
}

// A menu label with its first letter as the mnemonic; underscores in the text stay literal.
std::string mnemonic_label(const std::string& text) {
  std::string label;
  for (const char c : text) {
    // GTK shows a doubled underscore as one literal underscore, and a single one marks the
    // mnemonic. So "Log_file" becomes "_Log__file", and an empty text stays empty.
    if (c == '_') label += '_';
    label += c;
  }
  return text.empty() ? label : "_" + label;
}

Status GtkBackend::install_menu(const MenuBar& menu) {
  // Before the window exists the menu is only remembered; a second call at that stage replaces the
  // first.
  if (!box_) {
    pending_menu_ = menu;
    return {};
  }
  // The old group takes the previous menu's Ctrl+Q with it. The new one must be in place before
  // the entries are built, because build_menu_entry() adds the Quit accelerator to accel_group_.
  if (accel_group_) gtk_window_remove_accel_group(GTK_WINDOW(window_), accel_group_);
  accel_group_ = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel_group_);
  g_object_unref(accel_group_);  // the window holds it
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& entry : menu.submenus) {
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_menu_entry(entry));
  }
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = bar;
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), bar, 0);
  // New widgets start hidden. A menu installed after the window was shown would not appear without
  // this.
  gtk_widget_show_all(bar);
  return {};
}

GtkWidget* GtkBackend::build_menu_entry(const MenuEntry& entry) {
  // Each label's first letter is its mnemonic (Alt+V opens "Veltra Connect", then Q quits);
  // the entries of one menu start with different letters. No icons.
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(mnemonic_label(entry.text).c_str());
  switch (entry.kind) {
    case MenuEntry::Kind::Submenu: {
      GtkWidget* menu = gtk_menu_new();
      // Recursion builds nested submenus to whatever depth the entries have; an item returned here
      // is owned by the menu it is appended to.
      for (const auto& child : entry.children) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_menu_entry(child));
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
      break;
    }
    case MenuEntry::Kind::Item:
      // The item keeps its own copy of the id, freed along with it, because the entry may be gone
      // by the time it is clicked: create_window() discards the pending menu right after
      // installing it.
      g_object_set_data_full(G_OBJECT(item), kMenuIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(
          item, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer self) {
            auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(activated), kMenuIdKey));
            static_cast<GtkBackend*>(self)->shell_->menu_event(id ? id : "");
          }),
          this);
      break;
    case MenuEntry::Kind::Quit:
      // Ctrl+Q quits through the same guard as the menu item and the window's close button.
      gtk_widget_add_accelerator(item, "activate", accel_group_, GDK_KEY_q, GDK_CONTROL_MASK,
                                 GTK_ACCEL_VISIBLE);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                         static_cast<GtkBackend*>(self)->quit_at_users_request();
                       }),
                       this);
      break;
  }
  return item;
}

bool GtkBackend::showing_app() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  // Compares origins, not whole addresses, so different paths of the app pass. Without a view or
  // an address the answer is false, which refuses page messages and skips the state replay.
  return uri != nullptr && origin_of(uri) == app_origin_;
}

void GtkBackend::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Created before the first check so that refusals are answered too. The callback shares
  // ownership, so the reply stays open for as long as the shell keeps that callback.
  auto page = std::make_shared<PageReply>(reply, jsc_value_get_context(value));
  Reply answer = [page](CommandResult result) { page->finish(result); };
  if (!showing_app()) {
    answer(fail(std::string("IPC refused: the window is not showing the app")));
    return;
  }
  GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  // The nesting is measured on the raw text, before a tree is built from it, so that later
  // recursive work on the parsed value has a bounded depth.
  if (text && !json_nesting_within(text.get())) {
    answer(fail("invalid IPC message: nested deeper than " + std::to_string(kMaxRequestNesting) +
                " levels"));
    return;
  }
  // With exceptions off, malformed text yields a discarded value. That is not an object, and
  // neither is the null used for a message that was no string, so both get the error below.
  Json message = text ? Json::parse(text.get(), nullptr, false) : Json();
  if (!message.is_object()) {
    answer(fail(std::string("invalid IPC message: expected the JSON text of an object")));
    return;
  }
  // Moved, never copied: a copy recurses through the whole tree.
  Json args = message.contains("args") ? std::move(message["args"]) : Json::object();
  // Only the args element has been moved out, so the other members can still be read. Missing args
  // became an empty object, while an explicit null is passed on as null.
  auto kind = string_member(message, "kind");
  if (kind == "invoke") {
    auto command = string_member(message, "command");
    if (!command)
      return answer(fail(std::string("invalid IPC message: `command` must be a string")));
    // From here on the shell owns the callback and may answer later or from another thread. If it
    // drops the callback instead, PageReply's destructor answers with an error.
    shell_->invoke(*command, std::move(args), std::move(answer));
  } else if (kind == "facility") {
    auto facility = string_member(message, "facility");
    auto operation = string_member(message, "operation");
    if (!facility || !operation) {
      return answer(
          fail(std::string("invalid IPC message: `facility` and `operation` must be strings")));
    }
    shell_->call_facility(*facility, *operation, std::move(args), std::move(answer));
  } else {
    answer(fail(std::string("invalid IPC message: unknown kind")));
  }
}

void GtkBackend::on_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // A response decision has no navigation action to inspect, so it has to be dealt with before the
  // cast below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(decision);
    return;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto verdict = decide_navigation(
      app_origin_, {url, webkit_navigation_action_is_user_gesture(action) != FALSE});
  // The app has one window: a new one is never opened, whatever its address.
  if (verdict == NavigationVerdict::Allow &&
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    verdict = NavigationVerdict::Refuse;
  }
  switch (verdict) {
    case NavigationVerdict::Allow:
      webkit_policy_decision_use(decision);
      return;
    // A request for a new window can end up here as well, because only an Allow verdict was turned
    // into a refusal above.
    case NavigationVerdict::OpenExternally:
      webkit_policy_decision_ignore(decision);
      open_externally(url);
      return;
    case NavigationVerdict::Refuse:
      webkit_policy_decision_ignore(decision);
      log_line("[WINDOW] refused navigation to " + url);
      return;
  }
}

void GtkBackend::open_externally(const std::string& url) {
  // Uses the same shell facility call that page messages reach. The URL is captured by value,
  // since the result may arrive after the navigation handler has returned.
  shell_->call_facility(
      "opener", "open_url", Json{{"url", url}}, [url](const CommandResult& result) {
        if (!result)
          log_line("[WINDOW] could not open " + url + " outside the app: " + result.error());
      });
}

void respond(WebKitURISchemeRequest* request, int status, const std::string& content_type,
             GBytes* body) {
  // The stream takes its own reference to the bytes, so the caller keeps its reference and has to
  // release it.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // These two headers go on error texts as well as files, since the responses for the UI scheme
  // are all built here.
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy.data());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void respond_text(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                  const std::string& text) {
  // The bytes are copied, so callers may pass temporary strings.
  GBytes* body = g_bytes_new(text.data(), text.size());
  respond(request, status, content_type, body);
  g_bytes_unref(body);
}

void GtkBackend::on_ui_request(WebKitURISchemeRequest* request) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // Another host under the same scheme gets a 404 before its path is looked at.
  if (origin_of(uri) != std::string(config::kUiScheme) + "://" + std::string(config::kUiHost)) {
    return respond_text(request, 404, "text/plain; charset=utf-8", "not found\n");
  }
  // Parsing without flags also decodes percent escapes, so /a%20b is looked up as "/a b". An
  // address that cannot be parsed is treated as a request for the root.
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  std::string path = parsed ? g_uri_get_path(parsed) : "/";
  if (parsed) g_uri_unref(parsed);
  if (!ui_dir_) {
    // Without a UI folder, the start page is replaced by an explanatory one, served with status
    // 200 so that it is displayed; other paths are not found.
    if (path == "/" || path == "/" + std::string(config::kStartPage)) {
      return respond_text(request, 200, "text/html; charset=utf-8",
                          missing_ui_page(executable_dir_));
    }
    return respond_text(request, 404, "text/plain; charset=utf-8", "not found\n");
  }
  auto file = resolve_ui_request(*ui_dir_, path);
  if (!file) {
    if (file.error().status == 403) log_line("[WINDOW] refused UI request " + uri);
    return respond_text(request, file.error().status, "text/plain; charset=utf-8",
                        file.error().reason + "\n");
  }
  GErrorOwner error;
  gchar* contents = nullptr;
  gsize length = 0;
  // A file that was resolved but cannot be read, for instance because it has just been deleted, is
  // reported as not found.
  if (!g_file_get_contents(file->path.c_str(), &contents, &length, error.out())) {
    return respond_text(request, 404, "text/plain; charset=utf-8", "not found\n");
  }
  // Takes ownership of the buffer without copying it, so it is not freed separately here.
  GBytes* body = g_bytes_new_take(contents, length);
  respond(request, 200, file->content_type, body);
  g_bytes_unref(body);
}

Result<Json> GtkBackend::window_state() {
  if (!window_) return fail(std::string("the window is closed"));
  GtkWindow* window = GTK_WINDOW(window_);
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_get_position(window, &x, &y);
  GdkWindow* surface = gtk_widget_get_window(window_);
  // A window that is not realised yet has no GdkWindow. The state is then 0, and maximized,
  // minimized and fullscreen come out false.
  GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState(0);
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
               "gtk-theme-name", &theme_name, nullptr);
  // Either sign is enough: the dark preference, or a theme name with the usual suffix, such as
  // Adwaita-dark.
  bool dark = prefer_dark || (theme_name && g_str_has_suffix(theme_name, "-dark"));
  g_free(theme_name);

  Json out;
  out["title"] = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
  out["width"] = width;
  out["height"] = height;
  out["x"] = x;
  out["y"] = y;
  out["scale_factor"] = gtk_widget_get_scale_factor(window_);
  out["maximized"] = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  out["minimized"] = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  out["fullscreen"] = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  out["focused"] = gtk_window_is_active(window) != FALSE;
  out["visible"] = gtk_widget_get_visible(window_) != FALSE;
  out["resizable"] = gtk_window_get_resizable(window) != FALSE;
  out["decorated"] = gtk_window_get_decorated(window) != FALSE;
  out["theme"] = dark ? "dark" : "light";
  return out;
}

Status GtkBackend::toggle_maximize() {
  if (!window_) return fail(std::string("the window is closed"));
  // Success means that the change was requested: the window manager carries it out later and may
  // decline, so window_state() can still show the old value right afterwards.
  if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
  return {};
}

// GtkFileChooserNative: the portal's dialog inside a sandbox, else GTK's own, modal to the
// window. run() spins a nested main loop until the user answers.
Result<std::optional<std::string>> GtkBackend::choose_file(bool save, const std::string& title,
                                                           const std::string& suggested_name) {
  if (!window_) return fail(std::string("the window is closed"));
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(window_),
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, save ? "_Save" : "_Open",
      "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  }
  // Limiting the choice to local files means that a selection normally has a file name to return.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // An accepted dialog without a file name gives nullopt, the same as a cancelled one. An error
    // is returned only when there is no window.
    if (char* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = name;
      g_free(name);
    }
  }
  g_object_unref(dialog);
  return chosen;
}

std::filesystem::path executable_dir() {
  std::error_code error;
  // The link names the running binary however it was started: for /opt/app/bin/app the result is
  // /opt/app/bin. If it cannot be read, the current directory is used instead.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : exe.parent_path();
}

bool loopback_host(const std::string& origin) {
  for (const char* host : {"://localhost", "://127.0.0.1", "://[::1]"}) {
    auto at = origin.find(host);
    if (at == std::string::npos) continue;
    auto end = at + std::strlen(host);
    // The host must end right here or be followed by a port. So localhost and localhost:8080 pass,
    // while localhost.example does not, because a dot follows. This expects a bare origin; a slash
    // after the host would be rejected too.
    if (end == origin.size() || origin[end] == ':') return true;
  }
  return false;
}

}  // namespace

std::string default_dev_url() {
  return std::string(config::kDevUrl);
}

Result<std::unique_ptr<ShellBackend>> make_gtk_backend(GtkBackendOptions options) {
  auto exe_dir = executable_dir();
  std::string start_url;
  std::string origin;
  if (options.dev_url) {
    // The development server gets the bridge: it must be on this machine.
    start_url = *options.dev_url;
    // The origin does more than validate the address: the backend later compares it with the
    // page's own origin before accepting messages or replaying states, and uses it to judge
    // navigations.
    origin = origin_of(start_url);
    bool web = origin.starts_with("http://") || origin.starts_with("https://");
    if (!web || !loopback_host(origin)) {
      return fail("the development URL must be http(s) on localhost: " + start_url);
    }
  } else {
    origin = std::string(config::kUiScheme) + "://" + std::string(config::kUiHost);
    start_url = origin + "/" + std::string(config::kStartPage);
  }
  auto ui_dir = find_ui_dir(options.ui_dir, exe_dir);
  // A folder that was named explicitly must exist. When none was named and none is found, the
  // backend is still created, and on_ui_request() serves the explanatory page.
  if (options.ui_dir && !ui_dir) return fail("the UI folder does not exist: " + *options.ui_dir);
  return std::unique_ptr<ShellBackend>(std::make_unique<GtkBackend>(
      std::move(options), std::move(start_url), std::move(origin), std::move(ui_dir), exe_dir));
}

}  // namespace veltra
