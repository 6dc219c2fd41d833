/*
 * Carries a shell from start-up to teardown. run() initializes the facilities in order and hands
 * control to the backend, which reports back through ready(), menu_event(), invoke() and
 * call_facility(). Teardown runs the shutdown hooks, clears the managed state and stops the
 * runtime while the router and backend still exist.
 */
#include "shell/shell.hpp"

#include <utility>

namespace veltra {

Shell::Shell(std::unique_ptr<ShellBackend> backend, std::size_t runtime_workers)
    : backend_(std::move(backend)),
      state_(std::make_shared<ManagedState>()),
      runtime_(std::make_unique<Runtime>(runtime_workers)),
      router_(CommandContext{AppHandle(backend_->events()), state_, runtime_.get()}) {}

Shell::~Shell() {
  shutdown();
  // Workers first: no task may touch the router or the backend once they are gone.
  runtime_.reset();
}

Result<int> Shell::run() {
  for (auto& facility : facilities_) {
    if (auto started = facility->initialize(*this); !started) {
      return fail("failed to initialize plugin `" + facility->name() + "`: " + started.error());
    }
  }
  return backend_->run(*this);
}

Status Shell::ready() {
  if (ready_done_) return {};
  // Set before the hook runs, so a failed set-up isn't tried again: a second call returns success.
  ready_done_ = true;
  if (!setup_hook_) return {};
  auto done = setup_hook_(*this);
  if (!done) return fail("error encountered during setup hook: " + done.error());
  return {};
}

void Shell::menu_event(std::string_view id) {
  if (menu_listener_) menu_listener_(app_handle(), id);
}

void Shell::invoke(std::string_view command, Json args, Reply reply) {
  router_.dispatch(command, std::move(args), std::move(reply));
}

void Shell::call_facility(std::string_view facility, std::string_view operation, Json args,
                          Reply reply) {
  // Checked before the lookup, so an ungranted call gets the same refusal whether or not the
  // facility exists.
  if (!grants_.allows(facility, operation)) {
    reply(
        fail("facility call not allowed: " + std::string(facility) + "." + std::string(operation)));
    return;
  }
  for (auto& candidate : facilities_) {
    if (candidate->name() == facility) {
      candidate->call(operation, std::move(args), std::move(reply));
      return;
    }
  }
  reply(fail("facility not available: " + std::string(facility)));
}

std::optional<std::string> Shell::close_warning() const {
  for (const auto& guard : close_guards_) {
    if (auto warning = guard.warning(); warning) return warning;
  }
  return std::nullopt;
}

std::string Shell::held_by() const {
  for (const auto& guard : close_guards_) {
    if (guard.warning()) return guard.work;
  }
  return {};
}

void Shell::shutdown() {
  // The list is emptied before the first hook runs, so the destructor's shutdown() after an
  // earlier one finds no hooks left.
  for (auto& hook : std::exchange(shutdown_hooks_, {}))
    hook();
  state_->clear();
}

}  // namespace veltra
