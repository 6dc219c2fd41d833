#include "ipc/board_events.hpp"

#include <chrono>

#include "config/contract.hpp"
#include "hid/hid_actor.hpp"
#include "shell/router.hpp"
#include "shell/shell.hpp"
#include "uboot/attached.hpp"

namespace veltra {

namespace {

template <typename T>
Json json_list(const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& item : items)
    list.push_back(to_json(item));
  return list;
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// As `list_devices {all: true}`: the actor enumerates, since it owns hidapi. The managed state
// is held weakly: the watcher does not keep the actor alive.
Result<std::vector<HidDeviceEntry>> list_running(const std::weak_ptr<ManagedState>& weak_state) {
  auto state = weak_state.lock();
  auto actor = state ? state->get<HidActorHandle>() : nullptr;
  if (!actor) return fail("Failed to send to HID actor: " + std::string(kClosedChannelText));
  auto [reply, answer] = make_oneshot<Result<std::vector<HidDeviceEntry>>>();
  if (auto posted = actor->post(HidRequest{HidRequest::ListDevices{std::move(reply), true}});
      !posted) {
    return fail("Failed to send to HID actor: " + posted.error());
  }
  actor.reset();  // a shutdown is not held up by the wait
  // The actor may be sending a long text or asking a board first.
  constexpr auto kActorBusyMargin = std::chrono::seconds(10);
  auto answered = answer.recv_timeout(kActorBusyMargin);
  if (!answered) return fail("the HID actor did not answer");
  if (!*answered) return fail("HID actor dropped response: " + answered->error());
  return std::move(**answered);
}

// As `list_uboot_devices`: on a blocking worker of the runtime.
Result<std::vector<UbootDeviceInfo>> list_in_update_mode(Runtime& runtime,
                                                         const std::shared_ptr<UsbApi>& usb) {
  auto joined = runtime.spawn_blocking([usb] { return list_uboot_devices(*usb); }).recv();
  if (!joined) return fail("list task: " + joined.error());
  if (!*joined) return fail("list task: " + joined->error().describe());
  return std::move(**joined);
}

}  // namespace

Json boards_payload(const BoardSet& boards) {
  Json payload = Json::object();
  payload["running"] = json_list(boards.running);
  payload["running_error"] = text_or_null(boards.running_error);
  payload["update_mode"] = json_list(boards.in_update_mode);
  payload["update_mode_error"] = text_or_null(boards.update_mode_error);
  return payload;
}

BoardSetSink board_events_to(AppHandle app) {
  return [app = std::move(app)](const BoardSet& boards) {
    app.emit(contract::event::boards_changed, boards_payload(boards));
  };
}

Status start_board_watcher(Shell& shell, std::shared_ptr<DeviceChanges> changes,
                           std::shared_ptr<UsbApi> usb,
                           std::function<bool()> may_open_update_mode) {
  const CommandContext& context = shell.commands().context();
  BoardListing listing;
  listing.running = [weak_state = std::weak_ptr<ManagedState>(context.state)] {
    return list_running(weak_state);
  };
  // The watcher stops (managed state is cleared) before the runtime goes.
  listing.in_update_mode = [runtime = context.runtime, usb] {
    return list_in_update_mode(*runtime, usb);
  };
  listing.may_open_update_mode = std::move(may_open_update_mode);
  auto watcher = BoardWatcher::start(std::move(changes), std::move(listing),
                                     board_events_to(shell.app_handle()));
  if (!watcher) return fail(watcher.error());
  (void)shell.state().manage(std::move(*watcher));
  return {};
}

}  // namespace veltra
