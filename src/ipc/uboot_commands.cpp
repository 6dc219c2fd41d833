#include "ipc/uboot_commands.hpp"

#include "config/contract.hpp"
#include "uboot/attached.hpp"
#include "uboot/diagnostics.hpp"

namespace veltra {

namespace {

// Runs `job` on a blocking worker and turns a worker that panicked or was cancelled into
// `prefix` + the runtime's description.
template <typename Job>
Task<Result<std::invoke_result_t<Job&>>> on_blocking_worker(CommandContext context, Job job,
                                                            std::string prefix) {
  // The job is started before the co_await: this compiler destroys temporaries of a co_await
  // expression twice.
  auto started = context.runtime->spawn_blocking(std::move(job));
  auto joined = co_await std::move(started);
  if (!joined) co_return fail(prefix + joined.error());
  if (!*joined) co_return fail(prefix + joined->error().describe());
  co_return std::move(**joined);
}

Task<CommandResult> fw_diagnose(CommandContext context, std::shared_ptr<UsbApi> usb) {
  auto job = on_blocking_worker(
      std::move(context), [usb] { return usb_diagnostic_report(*usb); }, "diagnose task: ");
  auto report = co_await std::move(job);
  if (!report) co_return fail(report.error());
  co_return Json(std::move(*report));
}

// A job that succeeds or fails with a text: null, or that text.
template <typename Job>
Task<CommandResult> status_job(CommandContext context, Job job, std::string prefix) {
  auto started = on_blocking_worker(std::move(context), std::move(job), std::move(prefix));
  auto outcome = co_await std::move(started);
  if (!outcome) co_return fail(outcome.error());
  if (const Status& done = *outcome; !done) co_return fail(done.error());
  co_return Json(nullptr);
}

Task<CommandResult> trigger_dfu(CommandContext context, CommandArgs args,
                                std::shared_ptr<UsbApi> usb) {
  auto device = args.optional_string("device");
  if (!device) co_return fail(device.error());
  auto job = status_job(
      std::move(context),
      [usb, location = *device] { return reboot_into_update_mode(*usb, location); },
      "trigger task: ");
  co_return co_await std::move(job);
}

Task<CommandResult> list_uboot(CommandContext context, std::shared_ptr<UsbApi> usb) {
  auto job = on_blocking_worker(
      std::move(context), [usb] { return list_uboot_devices(*usb); }, "list task: ");
  auto outcome = co_await std::move(job);
  if (!outcome) co_return fail(outcome.error());
  if (!*outcome) co_return fail(outcome->error());
  Json list = Json::array();
  for (const auto& device : **outcome)
    list.push_back(to_json(device));
  co_return list;
}

Task<CommandResult> leave_uboot(CommandContext context, CommandArgs args,
                                std::shared_ptr<UsbApi> usb) {
  auto device = args.string("device");
  if (!device) co_return fail(device.error());
  auto job = status_job(
      std::move(context), [usb, location = *device] { return leave_uboot_mode(*usb, location); },
      "leave task: ");
  co_return co_await std::move(job);
}

}  // namespace

FlashProgressSink flash_progress_to(AppHandle app) {
  return [app = std::move(app)](const FlashProgress& progress) {
    app.emit(contract::event::fw_progress, flash_progress_payload(progress));
  };
}

void register_uboot_commands(CommandRouter& router, std::shared_ptr<UsbApi> usb) {
  router.add_async(contract::command::fw_diagnose, [usb](CommandContext context, CommandArgs) {
    return fw_diagnose(std::move(context), usb);
  });
  router.add_async(contract::command::trigger_dfu, [usb](CommandContext context, CommandArgs args) {
    return trigger_dfu(std::move(context), std::move(args), usb);
  });
  router.add_async(
      contract::command::list_uboot_devices,
      [usb](CommandContext context, CommandArgs) { return list_uboot(std::move(context), usb); });
  // Bringing a board back is not cut short by the app ending.
  router.add_async(
      contract::command::leave_uboot_mode,
      [usb](CommandContext context, CommandArgs args) {
        return leave_uboot(std::move(context), std::move(args), usb);
      },
      CommandRouter::Hold::UntilReplied);
}

}  // namespace veltra
