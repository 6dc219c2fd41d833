#pragma once
// The USB faces of a simulated world's boards, on one simulated USB bus. Each board of the
// world gets its USB face (sim/usb_board.hpp) the first time the bus is listed after the board
// was attached; the two faces of one board are one device:
//  - the reboot request makes the board's HID interfaces leave (reads fail as on a vanished
//    node) and the board come back as a UBOOT device;
//  - after CMD_RESET the HID interfaces return, and the firmware's `version` answer names the
//    image it runs ("image-" + the first 16 hex digits of its SHA-256);
//  - an unplugged board has neither face.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/clock.hpp"
#include "sim/board_world.hpp"
#include "sim/usb_board.hpp"
#include "sim/usb_device.hpp"
#include "uboot/backend.hpp"

namespace veltra::sim {

class SimUsbWorld : public std::enable_shared_from_this<SimUsbWorld> {
 public:
  static std::shared_ptr<SimUsbWorld> make(std::shared_ptr<World> world);

  const std::shared_ptr<SimUsbBus>& bus() const { return bus_; }
  // The world's clock (the flasher must run on the same time as the boards).
  const std::shared_ptr<Clock>& clock() const { return world_->clock(); }
  // Tells the world's change listener that a device came or went on the bus.
  void notify_changed() const { world_->notify_changed(); }
  // The USB face of the board with this id (the first board for an empty id).
  Result<std::shared_ptr<SimUbootBoard>> face(const std::string& board_id);

 private:
  explicit SimUsbWorld(std::shared_ptr<World> world);
  std::vector<std::shared_ptr<SimUsbDevice>> sync_faces();
  std::shared_ptr<SimUbootBoard> make_face(const std::shared_ptr<Board>& board);

  struct Entry {
    std::shared_ptr<Board> board;
    std::shared_ptr<SimUbootBoard> face;
  };
  const std::shared_ptr<World> world_;
  const std::shared_ptr<SimUsbBus> bus_;
  std::mutex mutex_;
  std::vector<Entry> faces_;
};

// What --simulate puts in place of libusb: the world's bus, and the flashing procedure with
// the simulated board's loader on the world's clock.
UbootBackend sim_uboot_backend(const SimUsbWorld& usb);

// The firmware version a board reports once it runs the image with this SHA-256.
std::string image_version(const std::string& image_sha256);

}  // namespace veltra::sim
