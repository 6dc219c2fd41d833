#include "firmware/update.hpp"

#include <memory>
#include <utility>

#include "firmware/decrypt.hpp"
#include "firmware/file_source.hpp"
#include "firmware/target.hpp"

namespace veltra {

bool DownloadProgressThrottle::offer(Clock::time_point now, std::uint64_t received,
                                     std::optional<std::uint64_t> total) {
  const bool complete = total && received >= *total;
  if (!complete && last_ && now - *last_ < interval_) return false;
  last_ = now;
  return true;
}

Json download_progress_payload(std::uint64_t received, std::optional<std::uint64_t> total) {
  Json payload;
  payload["received"] = received;
  payload["total"] = total ? Json(*total) : Json(nullptr);
  return payload;
}

namespace {

// The download, with "fw-download-progress" on the way and once more when the body is complete
// (also when its length was not announced).
Result<ByteBuffer> download(const AppHandle& app, const FirmwareUpdateRequest& request,
                            const FetchOptions& options) {
  DownloadProgressThrottle throttle;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> last_sent;
  auto progress = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
    total = announced;
    if (!throttle.offer(DownloadProgressThrottle::Clock::now(), received, announced)) return;
    app.emit(kDownloadProgressEvent, download_progress_payload(received, announced));
    last_sent = received;
  };
  auto body = fetch_firmware(request.url, request.token, options, progress);
  if (body && last_sent != body->size()) {
    app.emit(kDownloadProgressEvent, download_progress_payload(body->size(), total));
  }
  return body;
}

Result<ByteBuffer> fetch_image(const AppHandle& app, const FirmwareUpdateRequest& request,
                               const FetchOptions& options) {
  if (request.file_path) return read_firmware_file(*request.file_path);
  return download(app, request, options);
}

Result<UsbTarget> find_target(const FirmwareUpdateRequest& request,
                              const std::optional<std::string>& connected,
                              const UpdateDevices& devices) {
  std::vector<AttachedBoard> attached;
  if (devices.attached_boards) {
    auto found = devices.attached_boards();
    if (!found) return fail(found.error());
    attached = std::move(*found);
  }
  return choose_update_target(request.device, connected, attached);
}

}  // namespace

Status run_firmware_update(const AppHandle& app, const FirmwareUpdateRequest& request,
                           const std::optional<std::string>& connected,
                           const UpdateDevices& devices, const FirmwareUpdateOptions& options) {
  // The board is chosen first: an unclear choice is refused before the image is fetched.
  auto target = find_target(request, connected, devices);
  if (!target) return fail(target.error());
  auto body = fetch_image(app, request, options.fetch);
  if (!body) return fail(std::move(body.error()));
  // The raw nonce decides: a nonce of spaces is not empty and goes on to be rejected.
  if (request.nonce.empty()) {
    // An unencrypted image is checked against the digest when one is given.
    if (!request.sha256.empty()) {
      if (auto checked = check_image_digest(*body, request.sha256); !checked) return checked;
    }
    return devices.flasher(*body, app, *target);
  }

  auto image = decrypt_firmware(*body, request.nonce, request.sha256, options.key);
  // The downloaded body is not needed any more, whatever the outcome: free it before flashing.
  ByteBuffer().swap(*body);
  if (!image) return fail(std::move(image.error()));
  return devices.flasher(*image, app, *target);
}

namespace {

// The arguments both commands share; `source_key` names the image ("url" or "path").
Result<FirmwareUpdateRequest> read_request(const CommandArgs& args, std::string_view source_key) {
  FirmwareUpdateRequest request;
  auto source = args.string(source_key);
  if (!source) return fail(source.error());
  auto nonce = args.string("nonce");
  if (!nonce) return fail(nonce.error());
  auto sha256 = args.string("sha256");
  if (!sha256) return fail(sha256.error());
  if (source_key == "url") {
    auto token = args.optional_string("token");
    if (!token) return fail(token.error());
    request.url = std::move(*source);
    request.token = token->value_or(std::string());
  } else {
    request.file_path = std::move(*source);
  }
  auto device = args.optional_string("device");
  if (!device) return fail(device.error());
  request.nonce = std::move(*nonce);
  request.sha256 = std::move(*sha256);
  request.device = std::move(*device);
  return request;
}

// What every call of the commands shares.
struct UpdateSetup {
  UpdateDevices devices;
  FirmwareUpdateOptions options;
};

JoinHandle<Status> start_update_job(Runtime& runtime, AppHandle app, FirmwareUpdateRequest request,
                                    std::optional<std::string> connected,
                                    std::shared_ptr<const UpdateSetup> setup) {
  return runtime.spawn_blocking([app = std::move(app), request = std::move(request),
                                 connected = std::move(connected), setup = std::move(setup)] {
    return run_firmware_update(app, request, connected, setup->devices, setup->options);
  });
}

Task<std::optional<std::string>> connected_location(const CommandContext& context,
                                                    const UpdateSetup& setup) {
  if (!setup.devices.connected_location) co_return std::nullopt;
  auto asked = setup.devices.connected_location(context);
  co_return co_await std::move(asked);
}

Task<CommandResult> update_command(CommandContext context, CommandArgs args,
                                   std::shared_ptr<const UpdateSetup> setup,
                                   std::string_view source_key) {
  auto request = read_request(args, source_key);
  if (!request) co_return fail(request.error());
  // The board connected over HID is the default target; it is not asked for when one is named.
  std::optional<std::string> connected;
  if (!request->device) {
    auto asked = connected_location(context, *setup);
    connected = co_await std::move(asked);
  }
  JoinHandle<Status> job = start_update_job(*context.runtime, context.app, std::move(*request),
                                            std::move(connected), std::move(setup));
  Result<JoinResult<Status>> joined = co_await std::move(job);
  if (!joined) co_return fail(std::string(kFlashTaskPrefix) + joined.error());
  if (!*joined) co_return fail(std::string(kFlashTaskPrefix) + joined->error().describe());
  const Status& outcome = **joined;
  if (!outcome) co_return fail(outcome.error());
  co_return Json(nullptr);
}

}  // namespace

RunningUpdates register_firmware_commands(CommandRouter& router, UpdateDevices devices,
                                          FirmwareUpdateOptions options) {
  auto setup =
      std::make_shared<const UpdateSetup>(UpdateSetup{std::move(devices), std::move(options)});
  const auto hold = CommandRouter::Hold::UntilReplied;
  router.add_async(
      "flash_firmware_elevated",
      [setup](CommandContext context, CommandArgs args) {
        return update_command(std::move(context), std::move(args), setup, "url");
      },
      hold);
  router.add_async(
      "flash_firmware_file",
      [setup](CommandContext context, CommandArgs args) {
        return update_command(std::move(context), std::move(args), setup, "path");
      },
      hold);
  return router.holding();
}

}  // namespace veltra
