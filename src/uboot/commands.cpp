/*
 * Connects two command names to blocking USB work: the shared backend goes to a coroutine, which
 * starts the work on a blocking worker, awaits it and turns a failure at any layer into a failed
 * command result.
 */
#include "uboot/commands.hpp"

#include "uboot/diagnostics.hpp"
#include "uboot/transport.hpp"

namespace veltra {

namespace {

Task<CommandResult> fw_diagnose(CommandContext context, std::shared_ptr<UsbApi> usb) {
  // The job is started before the co_await: this compiler destroys temporaries of a co_await
  // expression twice.
  auto job = context.runtime->spawn_blocking([usb] { return usb_diagnostic_report(*usb); });
  auto joined = co_await std::move(job);
  if (!joined) co_return fail("diagnose task: " + joined.error());
  if (!*joined) co_return fail("diagnose task: " + joined->error().describe());
  co_return Json(std::move(**joined));
}

Task<CommandResult> trigger_dfu(CommandContext context, std::shared_ptr<UsbApi> usb) {
  auto job = context.runtime->spawn_blocking([usb] { return trigger_uboot(*usb); });
  auto joined = co_await std::move(job);
  if (!joined) co_return fail("trigger task: " + joined.error());
  if (!*joined) co_return fail("trigger task: " + joined->error().describe());
  // The request's own failure is passed on as it stands, without the "trigger task: " prefix that
  // marks a failed job.
  const Status& triggered = **joined;
  if (!triggered) co_return fail(triggered.error());
  co_return Json(nullptr);
}

}  // namespace

void register_uboot_commands(CommandRouter& router, std::shared_ptr<UsbApi> usb) {
  // The captured pointer is copied into the coroutine's parameter, so a running command keeps the
  // backend alive.
  router.add_async("fw_diagnose", [usb](CommandContext context, CommandArgs) {
    return fw_diagnose(std::move(context), usb);
  });
  router.add_async("trigger_dfu", [usb](CommandContext context, CommandArgs) {
    return trigger_dfu(std::move(context), usb);
  });
}

}  // namespace veltra
