#include "sim/usb_world.hpp"

#include <algorithm>
#include <thread>

#include "core/log.hpp"
#include "sim/usb_loader.hpp"
#include "uboot/flash.hpp"

namespace veltra::sim {

std::string image_version(const std::string& image_sha256) {
  if (image_sha256 == "factory") return "factory";
  // "0123456789abcdef0123…" gives "image-0123456789abcdef"; substr keeps a shorter text whole.
  return "image-" + image_sha256.substr(0, 16);
}

std::shared_ptr<SimUsbWorld> SimUsbWorld::make(std::shared_ptr<World> world) {
  std::shared_ptr<SimUsbWorld> usb(new SimUsbWorld(std::move(world)));
  // This object owns the bus, so a strong capture would form a cycle and neither would be freed. A
  // bus that outlives it gets an empty list from the source.
  usb->bus_->set_source([weak = std::weak_ptr<SimUsbWorld>(usb)] {
    auto self = weak.lock();
    return self ? self->sync_faces() : std::vector<std::shared_ptr<SimUsbDevice>>{};
  });
  return usb;
}

// world_ is declared before bus_, so it is already set when its clock is read.
SimUsbWorld::SimUsbWorld(std::shared_ptr<World> world)
    : world_(std::move(world)), bus_(std::make_shared<SimUsbBus>(world_->clock())) {}

std::shared_ptr<SimUbootBoard> SimUsbWorld::make_face(const std::shared_ptr<Board>& board) {
  auto config = parse_uboot_board_config(board->config().usb);
  if (!config) {  // checked when the board was described; kept safe all the same
    log_line("[SIM_USB] " + board->id() + ": " + config.error());
    config = SimUbootBoardConfig{};
  }
  // The running board's USB face names the serial number its HID interfaces report, unless its
  // description gives one of its own.
  if (!board->config().usb.contains("serial_number") && !board->config().interfaces.empty())
    config->serial_number = board->config().interfaces.front().record.serial_number;
  auto face = std::make_shared<SimUbootBoard>(std::move(*config), world_->clock());
  face->set_location(board->config().location);
  std::weak_ptr<Board> weak_board = board;
  std::weak_ptr<SimUbootBoard> weak_face = face;
  SimFirmwareHooks hooks;
  hooks.stopped = [weak_board] {
    if (auto b = weak_board.lock()) b->hid_leave();
  };
  hooks.started = [weak_board](const std::string& image) {
    if (auto b = weak_board.lock()) {
      b->set_firmware_version(image_version(image));
      b->hid_return();
    }
  };
  hooks.plugged = [weak_board] {
    auto b = weak_board.lock();
    return b && b->plugged();
  };
  hooks.changed = [weak_world = std::weak_ptr<World>(world_)] {
    if (auto w = weak_world.lock()) w->notify_changed();
  };
  // Nobody may touch the USB side while the board boots: a timer brings the HID face back.
  hooks.scheduled = [weak_face, clock = world_->clock()](std::chrono::milliseconds delay) {
    std::thread([weak_face, clock, delay] {
      clock->sleep_for(delay);
      if (auto f = weak_face.lock()) f->poll();
    }).detach();
  };
  face->set_hooks(std::move(hooks));
  return face;
}

std::vector<std::shared_ptr<SimUsbDevice>> SimUsbWorld::sync_faces() {
  const auto boards = world_->boards();
  std::lock_guard lock(mutex_);
  std::erase_if(faces_, [&](const Entry& entry) {
    return std::ranges::find(boards, entry.board) == boards.end();
  });
  std::vector<std::shared_ptr<SimUsbDevice>> devices;
  for (const auto& board : boards) {
    auto it = std::ranges::find(faces_, board, &Entry::board);
    if (it == faces_.end()) {
      faces_.push_back({board, make_face(board)});
      // push_back may reallocate, so the iterator is taken anew.
      it = faces_.end() - 1;
    }
    devices.push_back(it->face);
  }
  return devices;
}

Result<std::shared_ptr<SimUbootBoard>> SimUsbWorld::face(const std::string& board_id) {
  auto board = world_->board(board_id);
  if (!board) return fail(board.error());
  (void)sync_faces();
  // Taken only after sync_faces has returned, since that locks the same non-recursive mutex.
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(faces_, *board, &Entry::board);
  if (it == faces_.end()) return fail("no board with id " + board_id);
  return it->face;
}

UbootBackend sim_uboot_backend(const SimUsbWorld& usb) {
  return UbootBackend{usb.bus(), make_flasher(usb.bus(), simulated_loader_image(), usb.clock()),
                      usb.clock()};
}

}  // namespace veltra::sim
