#pragma once
// A simulated USB bus with one board's USB face on a stepping clock, and an event recorder:
// what the UBOOT tests run against.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/boards.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "shell/app_handle.hpp"
#include "sim/board_config.hpp"
#include "sim/usb_board.hpp"
#include "sim/usb_device.hpp"
#include "uboot/text.hpp"

namespace veltra::testing {

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads as compact JSON texts, e.g. {"stage":"Erasing…"}.
  std::vector<std::string> payload_texts() const {
    std::vector<std::string> texts;
    for (const auto& [event, payload] : events())
      texts.push_back(payload.dump());
    return texts;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

struct SimRig {
  explicit SimRig(sim::SimUbootBoardConfig config = {})
      : clock(std::make_shared<SteppingClock>()),
        bus(std::make_shared<sim::SimUsbBus>(clock)),
        board(std::make_shared<sim::SimUbootBoard>(std::move(config), clock)) {
    bus->attach(board);
  }

  // Attaches a device described in JSON (see sim/usb_device.hpp), with optional failures.
  std::shared_ptr<sim::SimStaticUsbDevice> add(const Json& description) {
    auto face = sim::parse_usb_face(description);
    auto failures = sim::parse_usb_failures(description);
    if (!face || !failures) throw std::runtime_error(face ? failures.error() : face.error());
    auto device = std::make_shared<sim::SimStaticUsbDevice>(std::move(*face), clock);
    device->set_failures(std::move(*failures));
    bus->attach(device);
    return device;
  }

  std::shared_ptr<SteppingClock> clock;
  std::shared_ptr<sim::SimUsbBus> bus;
  std::shared_ptr<sim::SimUbootBoard> board;
};

// A board configuration from its JSON form, e.g. board(R"({"write_size": 512})").
inline sim::SimUbootBoardConfig board(const char* json) {
  auto config = sim::parse_uboot_board_config(Json::parse(json));
  if (!config) throw std::runtime_error(config.error());
  return *config;
}

// How the diagnostic report names the simulated board ("device 0x4c4a:0x4155"), running its
// firmware or in update mode.
inline std::string simulated_device_line(bool in_update_mode) {
  return in_update_mode
             ? "device " + hex_text(kSimulatedUbootVendorId, 4) + ":" +
                   hex_text(kSimulatedUbootProductId, 4)
             : "device " + hex_text(kSimulatedVendorId, 4) + ":" + hex_text(kSimulatedProductId, 4);
}

inline sim::SimUbootBoardConfig uboot_board() {
  sim::SimUbootBoardConfig config;
  config.start_in_uboot = true;
  return config;
}

}  // namespace veltra::testing
