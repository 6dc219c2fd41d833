#pragma once
// The webview shell, independent of any platform: command table, managed state, the async
// runtime, the set-up hook and the menu listener. A platform backend (a GTK window, the headless
// JSON-lines host, later a WebView2 window) drives it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/runtime.hpp"
#include "shell/app_handle.hpp"
#include "shell/facility.hpp"
#include "shell/managed_state.hpp"
#include "shell/router.hpp"

namespace veltra {

struct MenuEntry {
  enum class Kind { Item, Quit, Submenu };
  Kind kind = Kind::Item;
  std::string text;
  std::string id;  // the application's id for items; empty for the rest
  std::vector<MenuEntry> children;
};

struct MenuBar {
  std::vector<MenuEntry> submenus;
};

class Shell;

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;
  // Where events go: every window of this backend. Valid for the backend's whole life.
  virtual std::shared_ptr<EventSink> events() = 0;
  // Installs the menu as the application's menu and on its windows.
  virtual Status install_menu(const MenuBar& menu) = 0;
  // Creates the window (if any), calls shell.ready() once, then dispatches until the
  // application ends. Returns the exit code, or a fatal error text.
  virtual Result<int> run(Shell& shell) = 0;
  // Ends the event loop with this code, from any thread.
  virtual void request_exit(int code) = 0;
  // The window's state for the core facility (title, size, flags…); main thread only.
  virtual Result<Json> window_state() { return fail("this host has no window"); }
  virtual Status toggle_maximize() { return fail("this host has no window"); }
  // The toolkit's own file chooser, modal to the window; main thread only. `save`: choose where
  // to write (`suggested_name` prefilled, overwriting confirmed by the dialog). The chosen path,
  // or nullopt when the user cancelled.
  virtual Result<std::optional<std::string>> choose_file(bool /*save*/,
                                                         const std::string& /*title*/,
                                                         const std::string& /*suggested_name*/) {
    return fail("this host has no file dialogs");
  }
};

class Shell {
 public:
  using SetupHook = std::function<Status(Shell&)>;
  using MenuListener = std::function<void(const AppHandle&, std::string_view id)>;

  explicit Shell(std::unique_ptr<ShellBackend> backend, std::size_t runtime_workers = 2);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Facilities start in the order they are added.
  void add_facility(std::unique_ptr<Facility> facility) {
    facilities_.push_back(std::move(facility));
  }
  void set_grants(PermissionGrants grants) { grants_ = std::move(grants); }
  void set_setup_hook(SetupHook hook) { setup_hook_ = std::move(hook); }
  void set_menu_listener(MenuListener listener) { menu_listener_ = std::move(listener); }
  // Why quitting now would do harm, if it would. A window puts this to the user before it
  // closes at their request (window close, Quit); a signal or the end of the headless host's
  // input waits for the work to end (a second signal quits at once). Each guard names the work
  // it holds the app for, for the shutdown log lines ("firmware update"); set_close_guard's is
  // the firmware update's.
  void set_close_guard(std::function<std::optional<std::string>()> guard) {
    add_close_guard("firmware update", std::move(guard));
  }
  void add_close_guard(std::string work, std::function<std::optional<std::string>()> guard) {
    close_guards_.push_back({std::move(work), std::move(guard)});
  }
  // The first guard's warning that holds, or nullopt.
  std::optional<std::string> close_warning() const;
  // The name of the work that holds the app ("firmware update"), or empty when none does.
  std::string held_by() const;

  // Runs once at shutdown(), before the managed state goes: work that the runtime would wait
  // for is told to stop here (a download that can be started again later).
  void add_shutdown_hook(std::function<void()> hook) { shutdown_hooks_.push_back(std::move(hook)); }

  // Events that report a state rather than a happening (the application names them): a window
  // hands each page that loads, and each listener that registers late, the latest payload of
  // each. Set before run().
  void set_state_events(std::vector<std::string> events) { state_events_ = std::move(events); }
  const std::vector<std::string>& state_events() const { return state_events_; }

  // The facilities' page scripts, in registration order.
  std::vector<std::string> page_scripts() const {
    std::vector<std::string> scripts;
    for (const auto& facility : facilities_) {
      if (auto script = facility->page_script(); !script.empty()) scripts.push_back(script);
    }
    return scripts;
  }

  // The facilities' names in registration order, and what the page is granted.
  std::vector<std::string> facility_names() const {
    std::vector<std::string> names;
    for (const auto& facility : facilities_)
      names.push_back(facility->name());
    return names;
  }
  const PermissionGrants& grants() const { return grants_; }

  CommandRouter& commands() { return router_; }
  ManagedState& state() { return *state_; }
  Runtime& runtime() { return *runtime_; }
  ShellBackend& backend() { return *backend_; }
  AppHandle app_handle() const { return AppHandle(backend_->events()); }

  // Runs the event loop; the exit code, or the fatal error that ended start-up.
  Result<int> run();

  // ---- called by the backend ----
  // The ready event: runs the set-up hook once.
  Status ready();
  void menu_event(std::string_view id);
  void invoke(std::string_view command, Json args, Reply reply);
  // A facility call from the page: refused with "facility call not allowed: {name}.{operation}"
  // unless granted.
  void call_facility(std::string_view facility, std::string_view operation, Json args, Reply reply);
  // Runs the shutdown hooks, then drops the managed state, as when the window closes;
  // idempotent.
  void shutdown();

 private:
  std::unique_ptr<ShellBackend> backend_;
  std::shared_ptr<ManagedState> state_;
  std::unique_ptr<Runtime> runtime_;
  CommandRouter router_;
  std::vector<std::unique_ptr<Facility>> facilities_;
  PermissionGrants grants_;
  SetupHook setup_hook_;
  MenuListener menu_listener_;
  struct CloseGuard {
    std::string work;
    std::function<std::optional<std::string>()> warning;
  };
  std::vector<CloseGuard> close_guards_;
  std::vector<std::function<void()>> shutdown_hooks_;
  std::vector<std::string> state_events_;
  bool ready_done_ = false;
};

}  // namespace veltra
