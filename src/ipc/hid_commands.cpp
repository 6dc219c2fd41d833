#include "ipc/hid_commands.hpp"

#include "config/contract.hpp"
#include "hid/hid_actor.hpp"
#include "hid/report_codec.hpp"
#include "shell/router.hpp"
#include "shell/shell.hpp"

namespace veltra {

namespace {

Status post_to(const std::shared_ptr<ManagedState>& state, HidRequest request) {
  auto handle = state ? state->get<HidActorHandle>() : nullptr;
  if (!handle) return fail(kClosedChannelText);  // no actor receives
  return handle->post(std::move(request));
}

Status post(const CommandContext& context, HidRequest request) {
  return post_to(context.state, std::move(request));
}

// Posts the request built around a fresh reply channel and awaits the actor's answer. The
// handle is not held while waiting, so a shutdown is never delayed by a pending command.
template <typename T, typename MakeRequest>
Task<Result<T>> ask_actor(CommandContext context, MakeRequest make_request) {
  auto [reply, answer] = make_oneshot<Result<T>>();
  if (auto posted = post(context, make_request(std::move(reply))); !posted) {
    co_return fail(contract::text::hid_send_failed(posted.error()));
  }
  Result<Result<T>> answered = co_await std::move(answer);
  if (!answered) co_return fail(contract::text::hid_dropped_response(answered.error()));
  co_return std::move(*answered);
}

// An optional boolean argument: absent and null read as false.
Result<bool> flag(const CommandArgs& args, const char* key) {
  const Json& json = args.json();
  if (!json.is_object() || !json.contains(key) || json[key].is_null()) return false;
  if (!json[key].is_boolean()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + args.command() +
                "`: expected a boolean");
  }
  return json[key].get<bool>();
}

Task<CommandResult> list_devices(CommandContext context, CommandArgs args) {
  auto all = flag(args, "all");
  if (!all) co_return fail(all.error());
  // Each request is made before its co_await: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto asked = ask_actor<std::vector<HidDeviceEntry>>(std::move(context), [&](auto reply) {
    return HidRequest{HidRequest::ListDevices{std::move(reply), *all}};
  });
  auto devices = co_await std::move(asked);
  if (!devices) co_return fail(devices.error());
  Json list = Json::array();
  for (const auto& entry : *devices)
    list.push_back(to_json(entry));
  co_return list;
}

Task<CommandResult> connect_hid(CommandContext context, CommandArgs args) {
  auto path = args.string("path");
  if (!path) co_return fail(path.error());
  auto asked = ask_actor<void>(std::move(context), [&](auto reply) {
    return HidRequest{HidRequest::Connect{std::move(*path), std::move(reply)}};
  });
  auto connected = co_await std::move(asked);
  if (!connected) co_return fail(connected.error());
  co_return Json(nullptr);
}

Task<CommandResult> disconnect_hid(CommandContext context, CommandArgs args) {
  auto hold = flag(args, "hold");
  if (!hold) co_return fail(hold.error());
  auto asked = ask_actor<void>(std::move(context), [&](auto reply) {
    return HidRequest{HidRequest::Disconnect{std::move(reply), *hold}};
  });
  auto done = co_await std::move(asked);
  if (!done) co_return fail(done.error());
  co_return Json(nullptr);
}

// Queues the text with one CR LF line end; whether the board gets it is never reported back.
CommandResult send_cmd(CommandContext& context, const CommandArgs& args) {
  auto command = args.string("cmd");
  if (!command) return fail(command.error());
  if (command->size() > kMaxCommandTextBytes) {
    return fail("command text too long: " + std::to_string(command->size()) + " bytes (at most " +
                std::to_string(kMaxCommandTextBytes) + ")");
  }
  const std::string line = with_crlf_line_end(std::move(*command));
  HidRequest request{
      HidRequest::Send{std::vector<std::uint8_t>(line.begin(), line.end()), std::nullopt}};
  if (auto posted = post(context, std::move(request)); !posted) {
    return fail(contract::text::hid_queue_failed(posted.error()));
  }
  return Json(nullptr);
}

}  // namespace

BoardAsker actor_board_asker(const CommandContext& context) {
  // The asker does not keep the managed state (and with it the actor) alive.
  return [weak_state = std::weak_ptr<ManagedState>(context.state)](
             const std::string& location, const BoardQuestion& question) -> Result<BoardAnswer> {
    auto [reply, answer] = make_oneshot<Result<BoardAnswer>>();
    HidRequest request{HidRequest::AskBoard{location, question, std::move(reply)}};
    if (auto posted = post_to(weak_state.lock(), std::move(request)); !posted) {
      return fail(contract::text::hid_send_failed(posted.error()));
    }
    // The actor may be sending a long text or asking another board first.
    constexpr auto kActorBusyMargin = std::chrono::seconds(5);
    auto answered = answer.recv_timeout(question.wait + kActorBusyMargin);
    if (!answered) return fail("the HID actor did not answer");
    if (!*answered) return fail(contract::text::hid_dropped_response(answered->error()));
    return std::move(**answered);
  };
}

Task<std::optional<std::string>> connected_board_location(CommandContext context) {
  auto [reply, answer] = make_oneshot<std::optional<HidDeviceEntry>>();
  if (!post(context, HidRequest{HidRequest::Connected{std::move(reply)}})) co_return std::nullopt;
  auto answered = co_await std::move(answer);
  if (!answered || !*answered) co_return std::nullopt;
  co_return (*answered)->location;
}

HidEvents hid_events_to(AppHandle app) {
  HidEvents events;
  events.board_open_changed = [app](bool open) { app.emit(contract::event::device_status, open); };
  events.text_received = [app](const std::string& text) {
    app.emit(contract::event::hid_rx_data, text);
  };
  events.telemetry = [app](const TelemetrySample& sample) {
    app.emit(contract::event::telemetry_update, to_json(sample));
  };
  events.open_error = [app](const std::string& path, const std::optional<std::string>& error) {
    Json payload = Json::object();
    payload["path"] = path;
    payload["error"] = error ? Json(*error) : Json(nullptr);
    app.emit(contract::event::hid_open_error, payload);
  };
  return events;
}

Status start_hid_actor(Shell& shell, HidBackend backend) {
  auto handle = spawn_hid_actor(std::move(backend), hid_events_to(shell.app_handle()));
  if (!handle) return fail(handle.error());
  (void)shell.state().manage(std::move(*handle));
  return {};
}

void register_hid_commands(CommandRouter& router) {
  router.add_async(contract::command::list_devices, list_devices);
  router.add_async(contract::command::connect_hid, connect_hid);
  router.add_async(contract::command::disconnect_hid, disconnect_hid);
  router.add_sync(contract::command::send_cmd, send_cmd);
}

}  // namespace veltra
