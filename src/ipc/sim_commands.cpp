#include "ipc/sim_commands.hpp"

#include <algorithm>
#include <set>

#include "ipc/uboot_commands.hpp"
#include "shell/router.hpp"
#include "sim/board_config.hpp"
#include "sim/hid_adapter.hpp"

namespace veltra::sim {

// ---- the HID face ------------------------------------------------------------------------------

namespace {

using Command = CommandRouter::SyncCommand;

std::string invalid(const CommandArgs& args, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + args.command() +
         "`: " + std::string(detail);
}

const Json* member(const CommandArgs& args, std::string_view key) {
  auto it = args.json().find(key);
  return it == args.json().end() ? nullptr : &*it;
}

// The board named by the optional `board` argument, else the first board.
Result<std::shared_ptr<Board>> target_board(const World& world, const CommandArgs& args) {
  auto id = args.optional_string("board");
  if (!id) return fail(id.error());
  return world.board(id->value_or(""));
}

Result<std::vector<std::uint8_t>> hex_argument(const CommandArgs& args, std::string_view key) {
  auto text = args.string(key);
  if (!text) return fail(text.error());
  auto bytes = parse_hex(*text);
  if (!bytes) return fail(invalid(args, key, bytes.error()));
  return bytes;
}

bool flag(const CommandArgs& args, std::string_view key) {
  const Json* value = member(args, key);
  return value && value->is_boolean() && value->get<bool>();
}

// A command body that acts on one board and answers null.
Command on_board(std::shared_ptr<World> world,
                 std::function<Status(Board&, const CommandArgs&)> action) {
  return [world = std::move(world), action = std::move(action)](
             CommandContext&, const CommandArgs& args) -> CommandResult {
    auto board = target_board(*world, args);
    if (!board) return fail(board.error());
    if (auto done = action(**board, args); !done) return fail(done.error());
    return Json(nullptr);
  };
}

Result<FaultKind> fault_kind(const CommandArgs& args, const std::string& name) {
  if (name == "read") return FaultKind::Read;
  if (name == "write") return FaultKind::Write;
  if (name == "feature") return FaultKind::Feature;
  if (name == "open") return FaultKind::Open;
  return fail(invalid(args, "fault", "expected read, write, feature, open or enumerate"));
}

Result<Fault> fault_argument(const CommandArgs& args) {
  Fault fault;
  const Json* message = member(args, "message");
  if (!message)
    return fail(
        invalid(args, "message", "command " + args.command() + " missing required key message"));
  if (!message->is_null() && !message->is_string()) {
    return fail(invalid(args, "message", expected_string_message(*message)));
  }
  if (message->is_string()) fault.message = message->get<std::string>();
  if (const Json* count = member(args, "count")) {
    if (!count->is_number_unsigned() || count->get<std::uint64_t>() == 0 ||
        count->get<std::uint64_t>() > 1'000'000) {
      return fail(invalid(args, "count", "expected an integer 1..1000000"));
    }
    fault.count = static_cast<std::uint32_t>(count->get<std::uint64_t>());
  }
  return fault;
}

CommandResult inject(World& world, const CommandArgs& args) {
  auto name = args.string("fault");
  if (!name) return fail(name.error());
  auto fault = fault_argument(args);
  if (!fault) return fail(fault.error());
  if (*name == "enumerate") {
    world.inject_enumerate_fault(std::move(*fault));
    return Json(nullptr);
  }
  auto kind = fault_kind(args, *name);
  if (!kind) return fail(kind.error());
  auto board = target_board(world, args);
  if (!board) return fail(board.error());
  (*board)->inject(*kind, std::move(*fault));
  return Json(nullptr);
}

Json telemetry_json(const TelemetryConfig& telemetry) {
  BoardConfig holder;
  holder.telemetry = telemetry;
  return to_json(holder)["telemetry"];
}

CommandResult set_telemetry(World& world, const CommandArgs& args) {
  auto board = target_board(world, args);
  if (!board) return fail(board.error());
  const Json* figures = member(args, "telemetry");
  if (!figures)
    return fail(
        invalid(args, "telemetry", "command sim_set_telemetry missing required key telemetry"));
  TelemetryConfig telemetry = (*board)->telemetry();
  if (auto applied = apply_telemetry(*figures, telemetry); !applied) {
    return fail(invalid(args, "telemetry", applied.error()));
  }
  (*board)->set_telemetry(telemetry);
  return telemetry_json(telemetry);
}

CommandResult output_reports(World& world, const CommandArgs& args) {
  auto board = target_board(world, args);
  if (!board) return fail(board.error());
  Json list = Json::array();
  for (const auto& report : (*board)->output_reports(flag(args, "clear"))) {
    list.push_back({{"t_ms", report.time_ms}, {"hex", to_hex(report.bytes)}});
  }
  return list;
}

CommandResult describe_boards(World& world) {
  Json list = Json::array();
  for (const auto& board : world.boards()) {
    Json item = board->state();
    item["config"] = to_json(board->config());
    list.push_back(std::move(item));
  }
  return list;
}

CommandResult attach(World& world, const CommandArgs& args) {
  const Json* description = member(args, "board");
  if (!description)
    return fail(invalid(args, "board", "command sim_attach missing required key board"));
  auto config = parse_board(*description);
  if (!config) return fail(invalid(args, "board", config.error()));
  auto board = world.attach(std::move(*config));
  if (!board) return fail(board.error());
  return Json{{"id", (*board)->id()}};
}

}  // namespace

void register_sim_hid_commands(CommandRouter& router, std::shared_ptr<World> world) {
  router.add_sync("sim_boards",
                  [world](CommandContext&, const CommandArgs&) { return describe_boards(*world); });
  router.add_sync("sim_attach", [world](CommandContext&, const CommandArgs& args) {
    return attach(*world, args);
  });
  router.add_sync("sim_detach", [world](CommandContext&, const CommandArgs& args) -> CommandResult {
    auto id = args.optional_string("board");
    if (!id) return fail(id.error());
    auto board = world->board(id->value_or(""));
    if (!board) return fail(board.error());
    if (auto detached = world->detach((*board)->id()); !detached) return fail(detached.error());
    return Json(nullptr);
  });
  router.add_sync("sim_unplug", on_board(world, [](Board& board, const CommandArgs&) -> Status {
                    board.unplug();
                    return {};
                  }));
  router.add_sync("sim_replug", on_board(world, [](Board& board, const CommandArgs&) -> Status {
                    board.replug();
                    return {};
                  }));
  router.add_sync("sim_push_input",
                  on_board(world, [](Board& board, const CommandArgs& args) -> Status {
                    auto bytes = hex_argument(args, "hex");
                    if (!bytes) return fail(bytes.error());
                    board.push_input_report(std::move(*bytes));
                    return {};
                  }));
  router.add_sync("sim_push_text",
                  on_board(world, [](Board& board, const CommandArgs& args) -> Status {
                    auto text = args.string("text");
                    if (!text) return fail(text.error());
                    board.push_text(*text);
                    return {};
                  }));
  router.add_sync("sim_set_feature_report",
                  on_board(world, [](Board& board, const CommandArgs& args) -> Status {
                    const Json* hex = member(args, "hex");
                    if (hex && hex->is_null()) {
                      board.set_raw_feature_report(std::nullopt);
                      return {};
                    }
                    auto bytes = hex_argument(args, "hex");
                    if (!bytes) return fail(bytes.error());
                    board.set_raw_feature_report(std::move(*bytes));
                    return {};
                  }));
  router.add_sync("sim_set_firmware_version",
                  on_board(world, [](Board& board, const CommandArgs& args) -> Status {
                    auto version = args.string("version");
                    if (!version) return fail(version.error());
                    board.set_firmware_version(std::move(*version));
                    return {};
                  }));
  router.add_sync("sim_set_telemetry", [world](CommandContext&, const CommandArgs& args) {
    return set_telemetry(*world, args);
  });
  router.add_sync("sim_inject", [world](CommandContext&, const CommandArgs& args) {
    return inject(*world, args);
  });
  router.add_sync("sim_clear_faults",
                  on_board(world, [](Board& board, const CommandArgs&) -> Status {
                    board.clear_faults();
                    return {};
                  }));
  router.add_sync("sim_output_reports", [world](CommandContext&, const CommandArgs& args) {
    return output_reports(*world, args);
  });
}

HidBackend attach_sim_hid(CommandRouter& router, const std::shared_ptr<World>& world) {
  register_sim_hid_commands(router, world);
  return sim_hid_backend(world);
}

// ---- the USB face ------------------------------------------------------------------------------

namespace {

// The extra devices attached through `sim_usb_add_device`, by id.
struct ExtraDevices {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<SimStaticUsbDevice>>> devices;
};

std::string board_id(const Json& args) {
  auto it = args.find("board");
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<std::uint64_t> unsigned_arg(const Json& args, const char* key,
                                   std::optional<std::uint64_t> fallback) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    if (fallback) return *fallback;
    return fail(std::string("missing argument `") + key + "`");
  }
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
    return fail(std::string("`") + key + "` must be a non-negative integer");
  }
  return it->get<std::uint64_t>();
}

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
  static const std::set<std::string> kKinds = {"open", "claim", "release", "descriptor", "config"};
  Json change;
  if (kKinds.contains(kind)) {
    change[kind + "_error"] = args.value("error", Json());
  } else if (kind == "kernel_driver") {
    change["kernel_driver"] = args.value("value", Json(false));
  } else {
    return fail("unknown fault \"" + kind + "\"");
  }
  auto failures = face.failures();
  if (auto applied = apply_usb_failures(change, failures); !applied) return applied;
  face.set_failures(std::move(failures));
  return {};
}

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
        auto config = parse_uboot_board_config(args.value("usb", Json::object()), face.config());
        if (!config) return fail(config.error());
        face.configure(*config);
        return to_json(*config);
      });
  add_face_command(router, usb, "sim_usb_flash_sha256",
                   [](SimUbootBoard& face, const Json& args) -> CommandResult {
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
                     face.clear_faults();
                     face.set_failures({});
                     return Json(nullptr);
                   });
}

void register_bus_commands(CommandRouter& router, const std::shared_ptr<SimUsbWorld>& usb) {
  auto extras = std::make_shared<ExtraDevices>();
  router.add_sync(
      "sim_usb_add_device",
      [usb, extras](CommandContext&, const CommandArgs& args) -> CommandResult {
        const Json description = args.json().value("device", Json());
        auto face = parse_usb_face(description);
        if (!face) return fail(face.error());
        auto failures = parse_usb_failures(description);
        if (!failures) return fail(failures.error());
        auto device = std::make_shared<SimStaticUsbDevice>(std::move(*face), usb->clock());
        device->set_failures(std::move(*failures));
        if (auto at = description.find("location"); at != description.end() && at->is_string()) {
          device->set_location(at->get<std::string>());
        }
        usb->bus()->attach(device);
        usb->notify_changed();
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
                    usb->bus()->detach(*it->second);
                    extras->devices.erase(it);
                    usb->notify_changed();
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
  auto image = std::make_shared<const std::vector<std::uint8_t>>(std::move(*parsed));
  auto job =
      context.runtime->spawn_blocking([flasher, progress = flash_progress_to(context.app), image,
                                       target] { return flasher(*image, progress, target); });
  auto joined = co_await std::move(job);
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
  UbootBackend backend = sim_uboot_backend(*usb);
  register_sim_usb_commands(router, usb, backend.flasher);
  return backend;
}

}  // namespace veltra::sim
