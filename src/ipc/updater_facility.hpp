#pragma once
// The updater's face to the shell (src/updater itself knows no shell): the facility the
// page calls: check, download, install, download_and_install.
//
// check answers null (no newer version) or {version, current_version, notes, pub_date} and
// remembers the offer; download fetches and verifies the offered installer, reporting
// "app-update-progress" {downloaded, total} events (total null when the server does not say);
// install puts the verified download in place and then restarts the application (Linux) or
// exits so the installer can run (Windows). One operation runs at a time, on a blocking worker.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "shell/app_handle.hpp"
#include "shell/facility.hpp"
#include "updater/installer.hpp"
#include "updater/settings.hpp"

namespace veltra::updater {

// How the facility ends the application after an install.
struct ProcessControl {
  std::function<void()> restart;  // end, then start the (new) application again
  std::function<void(int)> exit;  // end with this code
};

class UpdaterFacility final : public Facility {
 public:
  UpdaterFacility(UpdaterSettings settings, AppHandle app, ProcessControl process,
                  std::unique_ptr<Installer> installer);
  ~UpdaterFacility() override;

  std::string name() const override { return "updater"; }
  // Checks the settings (an unusable endpoint or key ends start-up) and takes the shell's runtime.
  Status initialize(Shell& shell) override;
  // The same, for a runtime of one's own.
  Status start(Runtime& runtime);
  // What the shell's shutdown does: a running check or download stops at once (its partial
  // file removed), logging "[SHUTDOWN] stopping the running app update download"; an install
  // that has begun goes on, and one that has not never begins.
  void stop();
  // Why quitting now would do harm: while an install runs. The shell's close guard asks it
  // (work "app update").
  std::optional<std::string> close_warning() const;
  void call(std::string_view operation, Json args, Reply reply) override;

  struct State;

 private:
  // Everything a running operation touches; operations keep it alive while they run.
  std::shared_ptr<State> state_;
  Runtime* runtime_ = nullptr;
};

// The updater as the application registers it: the built-in settings (or a test update site's),
// the shell's events for progress, the process facility's restart after a Linux install and the
// shell's exit after starting a Windows installer.
std::unique_ptr<Facility> make_updater_facility(Shell& shell, UpdaterSettings settings);

}  // namespace veltra::updater
