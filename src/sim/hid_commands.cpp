/*
 * Puts the simulated boards under the control of router commands and chooses the world they live
 * in. A command checks its arguments, finds its board through target_board() where it needs one,
 * and acts on the shared World, so the effects show up in the HID backend built on that same
 * World. Most single-board actions go through on_board(), which answers null; commands that return
 * data or need the World itself have their own functions or lambdas.
 */
#include "sim/hid_commands.hpp"

#include <cstdlib>

#include "shell/router.hpp"
#include "sim/hid_adapter.hpp"

namespace veltra::sim {

namespace {

using Command = CommandRouter::SyncCommand;

// The common wording for argument errors, naming both the key and the command.
std::string invalid(const CommandArgs& args, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + args.command() +
         "`: " + std::string(detail);
}

// Returns null only when the key is absent; a key holding JSON null gives a pointer to that null.
// The pointer refers into `args` and must not outlive it.
const Json* member(const CommandArgs& args, std::string_view key) {
  auto it = args.json().find(key);
  return it == args.json().end() ? nullptr : &*it;
}

// The board named by the optional `board` argument, else the first board.
Result<std::shared_ptr<Board>> target_board(const World& world, const CommandArgs& args) {
  // A missing `board` becomes an empty id, leaving the choice to World::board(). A value of the
  // wrong type is an error, not a fallback.
  auto id = args.optional_string("board");
  if (!id) return fail(id.error());
  return world.board(id->value_or(""));
}

// Tells two failures apart: a missing or non-string argument keeps the error from `args`, while
// text that is not hex is reported under this key.
Result<std::vector<std::uint8_t>> hex_argument(const CommandArgs& args, std::string_view key) {
  auto text = args.string(key);
  if (!text) return fail(text.error());
  auto bytes = parse_hex(*text);
  if (!bytes) return fail(invalid(args, key, bytes.error()));
  return bytes;
}

// Lenient by design of the test: an absent key or a non-boolean such as 1 or "true" reads as false
// without an error.
bool flag(const CommandArgs& args, std::string_view key) {
  const Json* value = member(args, key);
  return value && value->is_boolean() && value->get<bool>();
}

// A command body that acts on one board and answers null.
Command on_board(std::shared_ptr<World> world,
                 std::function<Status(Board&, const CommandArgs&)> action) {
  // The lambda owns the world and the action, since it runs long after registration has returned.
  // The board is looked up on each call, so boards attached later are found.
  return [world = std::move(world), action = std::move(action)](
             CommandContext&, const CommandArgs& args) -> CommandResult {
    auto board = target_board(*world, args);
    if (!board) return fail(board.error());
    if (auto done = action(**board, args); !done) return fail(done.error());
    return Json(nullptr);
  };
}

// Handles the faults that belong to one board. "enumerate" appears only in the error text because
// inject() deals with it before calling this.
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
  // The key must be present, but its value may be null: that leaves `fault.message` as Fault sets
  // it up, whereas leaving the key out is an error.
  if (!message)
    return fail(
        invalid(args, "message", "command " + args.command() + " missing required key message"));
  if (!message->is_null() && !message->is_string()) {
    return fail(invalid(args, "message", expected_string_message(*message)));
  }
  if (message->is_string()) fault.message = message->get<std::string>();
  if (const Json* count = member(args, "count")) {
    // Negative numbers and fractions fail the unsigned test, and 0 is refused explicitly. The
    // upper limit also keeps the cast to 32 bits lossless. Without `count`, the default in Fault
    // stands.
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
  // Enumeration covers all boards, so this fault is stored in the world and any `board` argument
  // is ignored.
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

// Goes through a whole BoardConfig so that the answer has the same shape as the telemetry in the
// `config` of sim_boards.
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
  // Works on a copy of the current figures, and the board gets it only once apply_telemetry() has
  // accepted the input. A rejected request therefore leaves the board as it was. The answer shows
  // the resulting figures, not just those sent.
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
  // `clear` is handed to the board together with the query, so the reports listed and those
  // cleared are settled in one call.
  for (const auto& report : (*board)->output_reports(flag(args, "clear"))) {
    list.push_back({{"t_ms", report.time_ms}, {"hex", to_hex(report.bytes)}});
  }
  return list;
}

CommandResult describe_boards(World& world) {
  Json list = Json::array();
  for (const auto& board : world.boards()) {
    // Live state and configuration are merged into one object, with the configuration under its
    // own key `config`.
    Json item = board->state();
    item["config"] = to_json(board->config());
    list.push_back(std::move(item));
  }
  return list;
}

// Here `board` is a full description, not an id as in the other commands. The answer carries the
// id of the new board, for use in later calls.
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

// The handlers share ownership of the world, so it lives at least as long as they stay registered.
// Each lambda holds its own copy of the pointer.
void register_sim_hid_commands(CommandRouter& router, std::shared_ptr<World> world) {
  router.add_sync("sim_boards",
                  [world](CommandContext&, const CommandArgs&) { return describe_boards(*world); });
  router.add_sync("sim_attach", [world](CommandContext&, const CommandArgs& args) {
    return attach(*world, args);
  });
  // Not built with on_board(), because removal is done by the world. The board is resolved first,
  // so that detach() receives a real id even when the argument was left out.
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
                    // An explicit null removes the raw report set earlier. A missing key is not
                    // the same: it falls through to hex_argument() and fails there.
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

// Commands and backend get the same world, which is what makes a fault or input report set by a
// command visible to the HID side.
HidBackend attach_sim_hid(CommandRouter& router, const std::shared_ptr<World>& world) {
  register_sim_hid_commands(router, world);
  return sim_hid_backend(world);
}

// The world runs on the machine clock whether it comes from a scenario file or from the default
// board.
Result<std::shared_ptr<World>> world_from_environment() {
  auto clock = machine_clock();
  const char* path = std::getenv("VELTRA_SIM_SCENARIO");
  // An empty variable counts as unset and gives one default board. A path that fails to load is an
  // error, so a mistyped scenario never turns silently into the default.
  if (!path || !*path) {
    Scenario scenario;
    scenario.boards.push_back(default_board());
    return make_world(scenario, std::move(clock));
  }
  auto scenario = load_scenario_file(path);
  if (!scenario) return fail(scenario.error());
  return make_world(*scenario, std::move(clock));
}

}  // namespace veltra::sim
