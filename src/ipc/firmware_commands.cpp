/*
 * Runs firmware updates for two router commands, one naming the image by URL and the other by file
 * path, through one shared coroutine. It reads the arguments, settles the default target board,
 * runs the update on a blocking worker and waits for it, then emits the outcome as an event and
 * answers the command. Progress is emitted as events while the job runs. Both commands share one
 * setup made at registration.
 */
#include "ipc/firmware_commands.hpp"

#include <memory>
#include <utility>

#include "config/contract.hpp"
#include "core/bridge_path.hpp"
#include "ipc/uboot_commands.hpp"

namespace veltra {

UpdateReports update_reports_to(AppHandle app) {
  UpdateReports reports;
  reports.download = [app](std::uint64_t received, std::optional<std::uint64_t> total) {
    app.emit(contract::event::fw_download_progress, download_progress_payload(received, total));
  };
  reports.flash = flash_progress_to(app);
  return reports;
}

namespace {

// The arguments both commands share; `source_key` names the image ("url" or "path").
Result<FirmwareUpdateRequest> read_request(const CommandArgs& args, std::string_view source_key) {
  // Arguments are read in a fixed order and the first bad one ends the call, so its error is what
  // the page sees.
  FirmwareUpdateRequest request;
  auto source = args.string(source_key);
  if (!source) return fail(source.error());
  auto nonce = args.string("nonce");
  if (!nonce) return fail(nonce.error());
  auto sha256 = args.string("sha256");
  if (!sha256) return fail(sha256.error());
  // Only a URL source reads a token, and a missing token becomes an empty string. Each other key
  // is taken as a path.
  if (source_key == "url") {
    auto token = args.optional_string("token");
    if (!token) return fail(token.error());
    request.url = std::move(*source);
    request.token = token->value_or(std::string());
  } else {
    // The path as the dialog facility gave it to the page: bridge text for the path's bytes.
    request.file_path = path_from_bridge_text(*source);
  }
  // An absent device stays nullopt, which makes update_command look for the connected board
  // instead.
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
  // Held by pointer so that every job works on the same object, and resets noted by one update are
  // there for the next, whichever command started it.
  std::shared_ptr<RecentResets> resets = std::make_shared<RecentResets>();
};

// The closure owns the request, the boards and the setup, so the worker does not depend on the
// frame of the coroutine that started it.
JoinHandle<UpdateOutcome> start_update_job(const CommandContext& context,
                                           FirmwareUpdateRequest request,
                                           std::optional<std::string> connected,
                                           std::shared_ptr<const UpdateSetup> setup) {
  UpdateBoards boards;
  boards.flasher = setup->devices.flasher;
  boards.attached_boards = setup->devices.attached_boards;
  // The asker is made for the context of this call; without one, ask_board keeps its default
  // value.
  if (setup->devices.board_asker) boards.ask_board = setup->devices.board_asker(context);
  boards.clock = setup->devices.clock;
  boards.resets = setup->resets;
  return context.runtime->spawn_blocking([app = context.app, request = std::move(request),
                                          connected = std::move(connected),
                                          boards = std::move(boards), setup = std::move(setup)] {
    return run_firmware_update(update_reports_to(app), request, connected, boards, setup->options);
  });
}

// Takes references, so the caller must keep the context and the setup alive until the task has
// finished. Yields nullopt when no lookup was supplied.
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
  // Bad arguments end the command here, before a job exists, so no result event is emitted for
  // them.
  if (!request) co_return fail(request.error());
  // The board connected over HID is the default target; it is not asked for when one is named.
  std::optional<std::string> connected;
  if (!request->device) {
    auto asked = connected_location(context, *setup);
    connected = co_await std::move(asked);
  }
  // Taken before the setup is moved into the job: the pointer is empty after that, yet the clock
  // is still needed to time an abnormal end.
  Clock& clock = *setup->devices.clock;
  const auto start = clock.now();
  // A job that ended abnormally left the board wherever it was.
  UpdateOutcome abnormal;
  // Filled in ahead of the job's start because the request and the connected location are moved
  // into it. A named device wins over the connected one.
  abnormal.device = request->device ? request->device : connected;
  abnormal.board = BoardWhereabouts::Unknown;
  JoinHandle<UpdateOutcome> job =
      start_update_job(context, std::move(*request), std::move(connected), std::move(setup));
  Result<JoinResult<UpdateOutcome>> joined = co_await std::move(job);
  // The join can fail on two levels, the wait itself or the task within it, and both get the same
  // prefix. An update that ran and failed is neither: its error sits inside its own UpdateOutcome.
  if (!joined) abnormal.error = std::string(kFlashTaskPrefix) + joined.error();
  if (joined && !*joined) {
    abnormal.error = std::string(kFlashTaskPrefix) + joined->error().describe();
  }
  if (abnormal.error) {
    abnormal.seconds = std::chrono::duration<double>(clock.now() - start).count();
  }
  // The double dereference is reached only when abnormal.error is empty, which means both levels
  // hold a value.
  const UpdateOutcome& outcome = abnormal.error ? abnormal : **joined;
  // The event goes out before the command is answered, for success and failure alike.
  context.app.emit(contract::event::fw_update_result, to_json(outcome));
  if (!outcome.ok()) co_return fail(*outcome.error);
  co_return Json(nullptr);
}

}  // namespace

RunningUpdates register_firmware_commands(CommandRouter& router, UpdateDevices devices,
                                          FirmwareUpdateOptions options) {
  // The handlers below each capture this pointer, so the setup lives as long as either of them or
  // a running job.
  auto setup =
      std::make_shared<const UpdateSetup>(UpdateSetup{std::move(devices), std::move(options)});
  const auto hold = CommandRouter::Hold::UntilReplied;
  router.add_async(
      contract::command::flash_firmware_elevated,
      [setup](CommandContext context, CommandArgs args) {
        return update_command(std::move(context), std::move(args), setup, "url");
      },
      hold);
  router.add_async(
      contract::command::flash_firmware_file,
      [setup](CommandContext context, CommandArgs args) {
        return update_command(std::move(context), std::move(args), setup, "path");
      },
      hold);
  return router.holding();
}

}  // namespace veltra
