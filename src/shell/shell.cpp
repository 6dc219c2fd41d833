#include "shell/shell.hpp"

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

Result<int> Shell::run() { return backend_->run(*this); }

Status Shell::ready() {
  if (ready_done_) return {};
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

void Shell::shutdown() { state_->clear(); }

}  // namespace veltra
