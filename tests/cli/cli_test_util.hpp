#pragma once
// jlflash in the tests: run in-process against a simulated world the test builds and looks into
// (flash contents, USB commands received), or as the built program against a scenario file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.hpp"
#include "core/clock.hpp"
#include "hid/hid_api.hpp"
#include "sim/board_config.hpp"
#include "sim/board_world.hpp"
#include "sim/hid_adapter.hpp"
#include "sim/usb_world.hpp"
#include "support/temp_path.hpp"

namespace veltra::testing {

// A simulated board at `location` with its own HID paths; quiet (no keep-alive reports) and with
// steady telemetry. `usb`: members of its USB description.
inline sim::BoardConfig simulated_board(const std::string& id, const std::string& location,
                                        Json usb = Json::object()) {
  sim::BoardConfig board = sim::default_board();
  board.id = id;
  board.location = location;
  for (auto& interface : board.interfaces)
    interface.record.path += "-" + id;
  board.firmware.keepalive = std::chrono::milliseconds(0);
  board.telemetry.drift = false;
  board.usb = std::move(usb);
  return board;
}

inline Json scenario_json(const std::vector<sim::BoardConfig>& boards) {
  Json list = Json::array();
  for (const auto& board : boards)
    list.push_back(sim::to_json(board));
  return {{"boards", list}};
}

// A HidApi that calls `opened` before each interface it opens (a question for a board).
class HidOpenHook final : public HidApi {
 public:
  HidOpenHook(std::shared_ptr<HidApi> api, std::function<void()> opened)
      : api_(std::move(api)), opened_(std::move(opened)) {}
  Status init() override { return api_->init(); }
  Result<std::vector<HidDeviceRecord>> enumerate() override { return api_->enumerate(); }
  Result<std::unique_ptr<HidDevice>> open_path(const std::string& path) override {
    opened_();
    return api_->open_path(path);
  }

 private:
  std::shared_ptr<HidApi> api_;
  std::function<void()> opened_;
};

// The boards' USB faces wait on the machine's clock, as with --simulate.
class SimulatedBoards {
 public:
  explicit SimulatedBoards(const std::vector<sim::BoardConfig>& boards) {
    sim::Scenario scenario;
    scenario.boards = boards;
    auto world = sim::make_world(scenario, machine_clock());
    if (!world) throw std::runtime_error(world.error());
    world_ = *world;
    usb_ = sim::SimUsbWorld::make(world_);
  }

  struct Run {
    int code = -1;
    std::string out;
    std::string err;
    std::vector<Json> json_lines() const {
      std::vector<Json> lines;
      std::istringstream stream(out);
      for (std::string line; std::getline(stream, line);)
        lines.push_back(Json::parse(line, nullptr, false));
      return lines;
    }
  };

  // jlflash with `args` (after the program name); `input` is its standard input.
  Run run(std::vector<std::string> args, std::optional<FirmwareKey> key = std::nullopt,
          const std::string& input = {}) {
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in(input);
    cli::Environment environment(out, err, in);
    environment.backends = [this](bool) -> Result<cli::Backends> {
      HidBackend hid = sim::sim_hid_backend(world_);
      if (hid_opened_) hid.api = std::make_shared<HidOpenHook>(hid.api, hid_opened_);
      return cli::Backends{hid, sim::sim_uboot_backend(*usb_), usb_};
    };
    environment.interrupts = interrupts_;
    environment.update_options.key = key;
    environment.variable = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "JLFLASH_TOKEN" && token_) return token_;
      return std::nullopt;
    };
    Run result;
    result.code = cli::to_int(cli::run(args, environment));
    result.out = out.str();
    result.err = err.str();
    return result;
  }

  void set_token_variable(std::string token) { token_ = std::move(token); }
  // The interrupt handling the runs are given (null: interrupts are not watched).
  void set_interrupts(cli::Interrupts* interrupts) { interrupts_ = interrupts; }
  // Called each time a run opens a board's HID interface (to ask it something).
  void on_hid_open(std::function<void()> opened) { hid_opened_ = std::move(opened); }

  std::shared_ptr<sim::SimUbootBoard> face(const std::string& id) {
    auto face = usb_->face(id);
    if (!face) throw std::runtime_error(face.error());
    return *face;
  }
  std::string flash_sha256(const std::string& id, std::size_t length) {
    auto digest = face(id)->flash_sha256(0, length);
    return digest ? *digest : "error: " + digest.error();
  }
  std::size_t usb_commands(const std::string& id) { return face(id)->command_log().size(); }

 private:
  std::shared_ptr<sim::World> world_;
  std::shared_ptr<sim::SimUsbWorld> usb_;
  std::optional<std::string> token_;
  cli::Interrupts* interrupts_ = nullptr;
  std::function<void()> hid_opened_;
};

// A scenario file in a temporary folder, removed with the object.
class ScenarioFile {
 public:
  explicit ScenarioFile(const std::vector<sim::BoardConfig>& boards) {
    path_ = unique_temp_path("jlflash-scenario", ".json");
    std::ofstream(path_) << scenario_json(boards).dump(2);
  }
  ~ScenarioFile() { std::filesystem::remove(path_); }
  std::string environment() const { return "VELTRA_SIM_SCENARIO=" + path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace veltra::testing
