/*
 * Registers router commands that inspect, reconfigure and break the simulated USB boards, and
 * supplies the bus and flashing procedure used in place of real hardware. Face commands look up
 * one board per call, parse the JSON arguments, act on its SimUbootBoard and return JSON. Bus
 * commands attach, remove or fail devices on the shared bus, with a mutex-guarded table from ids
 * to attached devices. Flashing is a coroutine that hands the decoded image to a blocking worker
 * and unpacks the nested results.
 */
#include "sim/usb_commands.hpp"

#include <algorithm>
#include <set>

#include "shell/router.hpp"
#include "sim/board_config.hpp"
#include "sim/usb_loader.hpp"

namespace veltra::sim {

namespace {

// The extra devices attached through `sim_usb_add_device`, by id.
struct ExtraDevices {
  std::mutex mutex;
  // Ids count up from 1 and are not reused after a removal, so a stale id finds nothing instead of
  // another device.
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<SimStaticUsbDevice>>> devices;
};

// An absent or non-string board gives the empty string, which flash_image takes as no board named.
std::string board_id(const Json& args) {
  auto it = args.find("board");
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A null value counts as absent. With a fallback the argument is optional; with nullopt its
// absence is an error.
Result<std::uint64_t> unsigned_arg(const Json& args, const char* key,
                                   std::optional<std::uint64_t> fallback) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    if (fallback) return *fallback;
    return fail(std::string("missing argument `") + key + "`");
  }
  // The sign test reads the value as signed, so integers from 2^63 up turn negative and are
  // refused as well.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
    return fail(std::string("`") + key + "` must be a non-negative integer");
  }
  return it->get<std::uint64_t>();
}

// Leaving and Booting are refused like an unknown name: they are passing states that end at a due
// time, and set_state takes only the three lasting ones.
Result<SimBoardState> state_arg(const Json& args) {
  const std::string name = args.value("state", std::string());
  for (auto state : {SimBoardState::Runtime, SimBoardState::Uboot, SimBoardState::Gone}) {
    if (state_name(state) == name) return state;
  }
  return fail("`state` must be \"runtime\", \"uboot\" or \"gone\"");
}

// Failures of open, claim, … as `{"fault": "open", "error": "Access"}` (null error: clear),
// and `{"fault": "kernel_driver", "value": true | false | "NotSupported"}`.
Status inject_call_failure(SimUbootBoard& face, const std::string& kind, const Json& args) {
  // Each name needs a matching key in apply_usb_failures, the name plus _error. A kind added only
  // here would be accepted and change nothing.
  static const std::set<std::string> kKinds = {"open", "claim", "release", "descriptor", "config"};
  // Holds a single key, so apply_usb_failures leaves the other failures as they are. Fault open
  // with error Access becomes open_error: Access; without an error the value is null, which
  // clears.
  Json change;
  if (kKinds.contains(kind)) {
    change[kind + "_error"] = args.value("error", Json());
  } else if (kind == "kernel_driver") {
    change["kernel_driver"] = args.value("value", Json(false));
  } else {
    return fail("unknown fault \"" + kind + "\"");
  }
  // The change goes to a copy and reaches the board only if it parses, so a bad error name leaves
  // the board as it was.
  auto failures = face.failures();
  if (auto applied = apply_usb_failures(change, failures); !applied) return applied;
  face.set_failures(std::move(failures));
  return {};
}

// Sorts a request by its shape: flash_write and stay_away go first by name and win even if an
// opcode is given, then anything with an opcode is a fault on that command, and the rest must be a
// failure of a USB call.
Status inject(SimUbootBoard& face, const Json& args) {
  const std::string kind = args.value("fault", std::string());
  if (kind == "flash_write") {
    auto block = unsigned_arg(args, "block", std::nullopt);
    auto times = unsigned_arg(args, "times", 1);
    if (!block) return fail(block.error());
    if (!times) return fail(times.error());
    face.fail_flash_write(*block, static_cast<std::uint32_t>(*times));
    return {};
  }
  if (kind == "stay_away") {
    face.stay_away_after_reboot(args.value("value", true));
    return {};
  }
  if (args.contains("opcode")) {
    auto fault = parse_command_fault(args);
    if (!fault) return fail(fault.error());
    face.inject(*fault);
    return {};
  }
  return inject_call_failure(face, kind, args);
}

using FaceCommand = std::function<CommandResult(SimUbootBoard&, const Json&)>;

// A command on one board's USB face (`board`: its id; absent: the first board).
void add_face_command(CommandRouter& router, const std::shared_ptr<SimUsbWorld>& usb,
                      std::string name, FaceCommand body) {
  // The board is looked up on each call, not at registration. The captured shared_ptr keeps the
  // USB world alive as long as the router holds the command.
  router.add_sync(std::move(name),
                  [usb, body = std::move(body)](CommandContext&, const CommandArgs& args) {
                    auto face = usb->face(board_id(args.json()));
                    if (!face) return CommandResult(fail(face.error()));
                    return body(**face, args.json());
                  });
}

void register_face_commands(CommandRouter& router, const std::shared_ptr<SimUsbWorld>& usb) {
  add_face_command(router, usb, "sim_usb_state",
                   [](SimUbootBoard& face, const Json&) -> CommandResult {
                     Json state = face.state_json();
                     state["config"] = to_json(face.config());
                     return state;
                   });
  add_face_command(router, usb, "sim_usb_set_state",
                   [](SimUbootBoard& face, const Json& args) -> CommandResult {
                     auto state = state_arg(args);
                     if (!state) return fail(state.error());
                     face.set_state(*state);
                     return Json(nullptr);
                   });
  add_face_command(
      router, usb, "sim_usb_configure", [](SimUbootBoard& face, const Json& args) -> CommandResult {
        // The current configuration is the base the request is parsed on. configure runs only
        // after a successful parse, so an error leaves the board unchanged.
        auto config = parse_uboot_board_config(args.value("usb", Json::object()), face.config());
        if (!config) return fail(config.error());
        face.configure(*config);
        return to_json(*config);
      });
  add_face_command(router, usb, "sim_usb_flash_sha256",
                   [](SimUbootBoard& face, const Json& args) -> CommandResult {
                     // The offset defaults to the start of the flash, while the length must be
                     // given. The range check is left to flash_sha256.
                     auto offset = unsigned_arg(args, "offset", 0);
                     auto length = unsigned_arg(args, "length", std::nullopt);
                     if (!offset) return fail(offset.error());
                     if (!length) return fail(length.error());
                     auto digest = face.flash_sha256(*offset, *length);
                     if (!digest) return fail(digest.error());
                     return Json(*digest);
                   });
  add_face_command(router, usb, "sim_usb_faults",
                   [](SimUbootBoard& face, const Json&) -> CommandResult {
                     Json found = Json::array();
                     for (const auto& record : face.fault_records())
                       found.push_back(to_json(record));
                     return Json{{"unerased_writes", face.unerased_writes()},
                                 {"crc_errors", face.crc_errors()},
                                 {"found", std::move(found)}};
                   });
  add_face_command(router, usb, "sim_usb_log",
                   [](SimUbootBoard& face, const Json& args) -> CommandResult {
                     Json log = Json::array();
                     for (const auto& record : face.command_log())
                       log.push_back(to_json(record));
                     // Clearing must come after the copy above, or the reply would lose the
                     // records.
                     if (args.value("clear", false)) face.clear_command_log();
                     return log;
                   });
  add_face_command(router, usb, "sim_usb_inject",
                   [](SimUbootBoard& face, const Json& args) -> CommandResult {
                     if (auto done = inject(face, args); !done) return fail(done.error());
                     return Json(nullptr);
                   });
  add_face_command(router, usb, "sim_usb_clear_faults",
                   [](SimUbootBoard& face, const Json&) -> CommandResult {
                     // Two stores need resetting: the board's own injected faults, and the
                     // failures of open, claim, descriptors and the like, which SimUsbDevice
                     // keeps.
                     face.clear_faults();
                     face.set_failures({});
                     return Json(nullptr);
                   });
}

void register_bus_commands(CommandRouter& router, const std::shared_ptr<SimUsbWorld>& usb) {
  // Owned jointly by the add and remove handlers, so it lives as long as either is registered.
  auto extras = std::make_shared<ExtraDevices>();
  router.add_sync(
      "sim_usb_add_device",
      [usb, extras](CommandContext&, const CommandArgs& args) -> CommandResult {
        // A missing device becomes null, which parse_usb_face refuses. The same object carries the
        // face and the failure keys, and both are parsed before anything is attached, so an error
        // leaves the bus untouched.
        const Json description = args.json().value("device", Json());
        auto face = parse_usb_face(description);
        if (!face) return fail(face.error());
        auto failures = parse_usb_failures(description);
        if (!failures) return fail(failures.error());
        auto device = std::make_shared<SimStaticUsbDevice>(std::move(*face), usb->clock());
        device->set_failures(std::move(*failures));
        // The location is set before attach, so no device list can show the device without it.
        if (auto at = description.find("location"); at != description.end() && at->is_string()) {
          device->set_location(at->get<std::string>());
        }
        usb->bus()->attach(device);
        // The lock covers storing the id and incrementing it, so concurrent calls get different
        // ids. The first device is stored and reported as 1, the second as 2.
        std::lock_guard lock(extras->mutex);
        extras->devices.emplace_back(extras->next_id, device);
        return Json(extras->next_id++);
      });
  router.add_sync("sim_usb_remove_device",
                  [usb, extras](CommandContext&, const CommandArgs& args) -> CommandResult {
                    auto id = unsigned_arg(args.json(), "id", std::nullopt);
                    if (!id) return fail(id.error());
                    std::lock_guard lock(extras->mutex);
                    auto it = std::ranges::find(extras->devices, *id,
                                                &decltype(extras->devices)::value_type::first);
                    if (it == extras->devices.end())
                      return fail("no USB device with id " + std::to_string(*id));
                    // Detach comes before erase because its argument is reached through the table
                    // entry that erase destroys.
                    usb->bus()->detach(*it->second);
                    extras->devices.erase(it);
                    return Json(nullptr);
                  });
  router.add_sync("sim_usb_list_failure",
                  [usb](CommandContext&, const CommandArgs& args) -> CommandResult {
                    const Json error = args.json().value("error", Json());
                    if (error.is_null()) {
                      usb->bus()->set_list_failure(std::nullopt);
                      return Json(nullptr);
                    }
                    auto parsed = parse_usb_error(error);
                    if (!parsed) return fail(parsed.error());
                    usb->bus()->set_list_failure(*parsed);
                    return Json(nullptr);
                  });
}

// Runs the flashing procedure of --simulate on an image given as hex, on a blocking worker,
// with "fw-progress" events as a firmware update would send them.
// With `board`, only that board is touched.
Task<CommandResult> flash_image(CommandContext context, CommandArgs args, Flasher flasher,
                                std::shared_ptr<SimUsbWorld> usb) {
  // The parameters are taken by value because the coroutine frame must own them across the
  // co_await below.
  const Json image_hex = args.json().value("image", Json());
  if (!image_hex.is_string()) co_return fail("`image` must be hex text");
  auto parsed = parse_hex(image_hex.get<std::string>());
  if (!parsed) co_return fail("image: " + parsed.error());
  UsbTarget target;
  if (const std::string id = board_id(args.json()); !id.empty()) {
    auto face = usb->face(id);
    if (!face) co_return fail(face.error());
    target.location = (*face)->location();
  }
  // Shared so that copying the job's closure copies a pointer, not the image, and the bytes live
  // until the worker is done.
  auto image = std::make_shared<const std::vector<std::uint8_t>>(std::move(*parsed));
  auto job = context.runtime->spawn_blocking(
      [flasher, app = context.app, image, target] { return flasher(*image, app, target); });
  auto joined = co_await std::move(job);
  // Three results are nested: that of the co_await, that of the worker job and the Status of the
  // flashing itself. Each dereference relies on the check before it, so the order must stay.
  if (!joined) co_return fail("flash task: " + joined.error());
  if (!*joined) co_return fail("flash task: " + joined->error().describe());
  if (const Status& flashed = **joined; !flashed) co_return fail(flashed.error());
  co_return Json(nullptr);
}

}  // namespace

void register_sim_usb_commands(CommandRouter& router, std::shared_ptr<SimUsbWorld> usb,
                               Flasher flasher) {
  register_face_commands(router, usb);
  register_bus_commands(router, usb);
  router.add_async("sim_usb_flash", [flasher, usb](CommandContext context, CommandArgs args) {
    return flash_image(std::move(context), std::move(args), flasher, usb);
  });
}

UbootBackend attach_sim_usb(CommandRouter& router, const std::shared_ptr<World>& world) {
  auto usb = SimUsbWorld::make(world);
  UbootBackend backend{usb->bus(),
                       make_flasher(usb->bus(), simulated_loader_image(), usb->clock())};
  // The commands get the backend's own flasher, so sim_usb_flash runs the same procedure as users
  // of the backend.
  register_sim_usb_commands(router, usb, backend.flasher);
  return backend;
}

}  // namespace veltra::sim
