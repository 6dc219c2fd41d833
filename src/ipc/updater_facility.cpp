#include "ipc/updater_facility.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stop_token>

#include "config/contract.hpp"
#include "core/log.hpp"
#include "shell/facilities/process.hpp"
#include "shell/shell.hpp"
#include "updater/updater.hpp"

namespace veltra::updater {

namespace {

// Progress events every 64 KiB or 0.5 %, whichever is more, and always for the last byte.
constexpr std::uint64_t kMinProgressStep = 64 * 1024;

class ProgressReporter {
 public:
  explicit ProgressReporter(AppHandle app) : app_(std::move(app)) {}

  void on_chunk(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    total_ = total;
    const std::uint64_t step = std::max(kMinProgressStep, total.value_or(0) / 200);
    if (!reported_ || downloaded - *reported_ >= step || (total && downloaded == *total)) {
      emit(downloaded);
    }
    downloaded_ = downloaded;
  }

  // The final count, when the last chunk was not reported yet (or nothing arrived at all).
  void finish() {
    if (!reported_ || *reported_ != downloaded_) emit(downloaded_);
  }

 private:
  void emit(std::uint64_t downloaded) {
    Json payload;
    payload["downloaded"] = downloaded;
    payload["total"] = total_ ? Json(*total_) : Json(nullptr);
    app_.emit(contract::event::app_update_progress, payload);
    reported_ = downloaded;
  }

  AppHandle app_;
  std::optional<std::uint64_t> total_;
  std::optional<std::uint64_t> reported_;
  std::uint64_t downloaded_ = 0;
};

// A finished operation: its answer to the page, then what to do after answering.
struct Outcome {
  CommandResult result;
  std::function<void()> then;
};

Task<void> answer_when_done(JoinHandle<Outcome> job, Reply reply) {
  auto joined = co_await std::move(job);
  if (!joined) {
    reply(fail(joined.error()));
    co_return;
  }
  if (!*joined) {
    reply(fail((*joined).error().describe()));
    co_return;
  }
  Outcome outcome = std::move(**joined);
  reply(std::move(outcome.result));
  if (outcome.then) outcome.then();
}

}  // namespace

struct UpdaterFacility::State {
  UpdaterSettings settings;
  AppHandle app;
  ProcessControl process;
  std::unique_ptr<Installer> installer;
  std::optional<Updater> updater;

  std::mutex mutex;
  bool busy = false;
  bool downloading = false;
  bool installing = false;
  std::stop_source stop;  // requested once, when the application closes
  std::optional<AvailableUpdate> offered;
  std::shared_ptr<VerifiedDownload> downloaded;

  Outcome check() {
    auto found = updater->check(stop.get_token());
    if (!found) return {fail(found.error()), {}};
    std::lock_guard lock(mutex);
    if (!*found || !offered || offered->url != (*found)->url) downloaded.reset();
    offered = *found;
    return {*found ? (*found)->describe() : Json(nullptr), {}};
  }

  Outcome download() {
    auto update = current_offer();
    if (!update) return {fail(update.error()), {}};
    remove_leftovers();
    ProgressReporter progress(app);
    Flag running(*this, downloading);
    auto fetched = updater->download(
        *update,
        [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
          progress.on_chunk(bytes, total);
        },
        stop.get_token());
    if (!fetched) return {fail(fetched.error()), {}};
    progress.finish();
    std::lock_guard lock(mutex);
    downloaded = std::move(*fetched);
    return {Json(nullptr), {}};
  }

  Outcome install() {
    std::shared_ptr<VerifiedDownload> file;
    {
      std::lock_guard lock(mutex);
      file = std::move(downloaded);
    }
    if (!file) return {fail("no downloaded update to install: download it first"), {}};
    // Once it has begun, an install is finished before the application ends (the close guard
    // holds it); one that has not begun when the application starts closing never begins.
    std::optional<Flag> running;
    {
      std::lock_guard lock(mutex);
      if (stop.stop_requested()) {
        downloaded = std::move(file);
        return {fail("install update: " + std::string(HttpsClient::kCancelledText)), {}};
      }
      running.emplace(*this, installing, Flag::Locked{});
    }
    if (auto verified = updater->verify_again(*file); !verified) {
      return {fail(verified.error()), {}};  // and the file goes
    }
    remove_leftover_downloads(settings.download_root);  // the installer cleans its own side
    auto installed = installer->install(file->file(), updater->current_version());
    if (!installed) {
      // The old bundle is still in place; the verified download stays for another try.
      std::lock_guard lock(mutex);
      downloaded = std::move(file);
      return {fail("install update: " + installed.error()), {}};
    }
    {
      std::lock_guard lock(mutex);
      offered.reset();
    }
    if (*installed == AfterInstall::Restart) return {Json(nullptr), process.restart};
    file->keep();  // the installer runs on after we exit and reads its file
    auto exit = process.exit;
    return {Json(nullptr), [exit] {
              if (exit) exit(0);
            }};
  }

  Outcome download_and_install() {
    Outcome fetched = download();
    if (!fetched.result) return fetched;
    return install();
  }

  // Tells a running check or download to stop; an install goes on (the close guard holds the
  // application for it). Main thread, at shutdown.
  void request_stop() {
    std::lock_guard lock(mutex);
    if (downloading) log_line("[SHUTDOWN] stopping the running app update download");
    stop.request_stop();
  }

  std::optional<std::string> close_warning() {
    std::lock_guard lock(mutex);
    if (!installing) return std::nullopt;
    return "An application update is being installed. Quitting now would stop it half way; it "
           "takes a moment, and the application then restarts into the new version.";
  }

  // Sets a state flag for as long as it lives.
  class Flag {
   public:
    struct Locked {};  // the caller holds the mutex
    Flag(State& state, bool& flag) : state_(state), flag_(flag) {
      std::lock_guard lock(state_.mutex);
      flag_ = true;
    }
    Flag(State& state, bool& flag, Locked) : state_(state), flag_(flag) { flag_ = true; }
    ~Flag() {
      std::lock_guard lock(state_.mutex);
      flag_ = false;
    }
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

   private:
    State& state_;
    bool& flag_;
  };

  // What killed updates left: staging beside the bundle, downloads no one holds any more.
  void remove_leftovers() {
    installer->remove_leftovers();
    remove_leftover_downloads(settings.download_root);
  }

  Result<AvailableUpdate> current_offer() {
    std::lock_guard lock(mutex);
    if (!offered) return fail("no update to download: check for an update first");
    return *offered;
  }
};

UpdaterFacility::UpdaterFacility(UpdaterSettings settings, AppHandle app, ProcessControl process,
                                 std::unique_ptr<Installer> installer)
    : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->app = std::move(app);
  state_->process = std::move(process);
  state_->installer = std::move(installer);
}

UpdaterFacility::~UpdaterFacility() = default;

Status UpdaterFacility::initialize(Shell& shell) {
  shell.add_close_guard("app update", [state = state_] { return state->close_warning(); });
  shell.add_shutdown_hook([state = state_] { state->request_stop(); });
  return start(shell.runtime());
}

void UpdaterFacility::stop() {
  state_->request_stop();
}

std::optional<std::string> UpdaterFacility::close_warning() const {
  return state_->close_warning();
}

Status UpdaterFacility::start(Runtime& runtime) {
  auto updater = Updater::create(state_->settings);
  if (!updater) return fail(updater.error());
  state_->updater.emplace(std::move(*updater));
  // Only a copy that may update itself has anything of its own to clean up.
  if (state_->updater->enabled()) state_->remove_leftovers();
  runtime_ = &runtime;
  return {};
}

void UpdaterFacility::call(std::string_view operation, Json /*args*/, Reply reply) {
  using Step = Outcome (State::*)();
  Step step = nullptr;
  if (operation == "check") {
    step = &State::check;
  } else if (operation == "download") {
    step = &State::download;
  } else if (operation == "install") {
    step = &State::install;
  } else if (operation == "download_and_install") {
    step = &State::download_and_install;
  } else {
    reply(fail("updater has no operation " + std::string(operation)));
    return;
  }
  if (!runtime_) {
    reply(fail("the updater has not started"));
    return;
  }
  if (auto enabled = state_->updater->enabled(); !enabled) {
    reply(fail(enabled.error()));
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->busy) {
      reply(fail("another update operation is still running"));
      return;
    }
    state_->busy = true;
  }
  auto job = runtime_->spawn_blocking([state = state_, step]() -> Outcome {
    struct Idle {
      State& state;
      ~Idle() {
        std::lock_guard lock(state.mutex);
        state.busy = false;
      }
    } idle{*state};
    return ((*state).*step)();
  });
  runtime_->spawn(answer_when_done(std::move(job), std::move(reply)));
}

std::unique_ptr<Facility> make_updater_facility(Shell& shell, UpdaterSettings settings) {
  ProcessControl process;
  process.restart = [&shell] { restart_application(shell); };
  process.exit = [&shell](int code) { shell.backend().request_exit(code); };
  auto installer = make_platform_installer(settings);
  return std::make_unique<UpdaterFacility>(std::move(settings), shell.app_handle(),
                                           std::move(process), std::move(installer));
}

}  // namespace veltra::updater
