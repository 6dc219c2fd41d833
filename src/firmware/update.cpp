#include "firmware/update.hpp"

#include <memory>
#include <utility>

#include "firmware/decrypt.hpp"

namespace veltra {

Status run_firmware_update(const AppHandle& app, const FirmwareUpdateRequest& request,
                           const Flasher& flasher, const FirmwareUpdateOptions& options) {
  auto body = fetch_firmware(request.url, request.token, options.fetch);
  if (!body) return fail(std::move(body.error()));
  // The raw nonce decides: a nonce of spaces is not empty and goes on to be rejected.
  if (request.nonce.empty()) return flasher(*body, app);

  auto image = decrypt_firmware(*body, request.nonce, request.sha256, options.key);
  // The downloaded body is not needed any more, whatever the outcome: free it before flashing.
  ByteBuffer().swap(*body);
  if (!image) return fail(std::move(image.error()));
  return flasher(*image, app);
}

namespace {

Result<FirmwareUpdateRequest> read_request(const CommandArgs& args) {
  auto url = args.string("url");
  if (!url) return fail(url.error());
  auto nonce = args.string("nonce");
  if (!nonce) return fail(nonce.error());
  auto sha256 = args.string("sha256");
  if (!sha256) return fail(sha256.error());
  auto token = args.optional_string("token");
  if (!token) return fail(token.error());
  return FirmwareUpdateRequest{std::move(*url), std::move(*nonce), std::move(*sha256),
                               token->value_or(std::string())};
}

// What every call of the command shares.
struct UpdateSetup {
  Flasher flasher;
  FirmwareUpdateOptions options;
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
};

// Counts one update for as long as it lives.
class CountedUpdate {
 public:
  explicit CountedUpdate(std::shared_ptr<std::atomic<int>> running) : running_(std::move(running)) {
    ++*running_;
  }
  ~CountedUpdate() { --*running_; }
  CountedUpdate(const CountedUpdate&) = delete;
  CountedUpdate& operator=(const CountedUpdate&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> running_;
};

JoinHandle<Status> start_update_job(Runtime& runtime, AppHandle app, FirmwareUpdateRequest request,
                                    std::shared_ptr<const UpdateSetup> setup) {
  return runtime.spawn_blocking(
      [app = std::move(app), request = std::move(request), setup = std::move(setup)] {
        return run_firmware_update(app, request, setup->flasher, setup->options);
      });
}

Task<CommandResult> flash_firmware_elevated(CommandContext context, CommandArgs args,
                                            std::shared_ptr<const UpdateSetup> setup) {
  auto request = read_request(args);
  if (!request) co_return fail(request.error());
  const CountedUpdate counted(setup->running);
  JoinHandle<Status> job =
      start_update_job(*context.runtime, context.app, std::move(*request), std::move(setup));
  Result<JoinResult<Status>> joined = co_await std::move(job);
  if (!joined) co_return fail(std::string(kFlashTaskPrefix) + joined.error());
  if (!*joined) co_return fail(std::string(kFlashTaskPrefix) + joined->error().describe());
  const Status& outcome = **joined;
  if (!outcome) co_return fail(outcome.error());
  co_return Json(nullptr);
}

}  // namespace

RunningUpdates register_firmware_commands(CommandRouter& router, Flasher flasher,
                                          FirmwareUpdateOptions options) {
  auto setup =
      std::make_shared<const UpdateSetup>(UpdateSetup{std::move(flasher), std::move(options)});
  router.add_async("flash_firmware_elevated", [setup](CommandContext context, CommandArgs args) {
    return flash_firmware_elevated(std::move(context), std::move(args), setup);
  });
  return setup->running;
}

}  // namespace veltra
