/*
 * Lets code written for HidApi talk to the boards of a simulated World. Enumeration gathers the
 * records of the world's boards, and opening a path asks them in turn until one answers; the
 * ticket it gives then goes with each read, write and feature request on that handle.
 */
#include "sim/hid_adapter.hpp"

namespace veltra::sim {

namespace {

// Shares ownership of the board, so a handle still open keeps the Board object alive after the
// world drops it.
class SimHidDevice final : public HidDevice {
 public:
  SimHidDevice(std::shared_ptr<Board> board, HidHandleTicket ticket)
      : board_(std::move(board)), ticket_(ticket) {}

  Result<std::size_t> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) override {
    return board_->read(ticket_, buffer, timeout_ms);
  }
  Result<std::size_t> write(std::span<const std::uint8_t> report) override {
    return board_->write(ticket_, report);
  }
  Result<std::size_t> get_feature_report(std::span<std::uint8_t> buffer) override {
    return board_->get_feature_report(ticket_, buffer);
  }

 private:
  std::shared_ptr<Board> board_;
  HidHandleTicket ticket_;
};

class SimHidApi final : public HidApi {
 public:
  explicit SimHidApi(std::shared_ptr<World> world) : world_(std::move(world)) {}

  Status init() override {
    if (world_->hidapi_init_fails()) return fail(kHidInitFailedText);
    return {};
  }

  Result<std::vector<HidDeviceRecord>> enumerate() override {
    // An injected fault replaces the whole listing, before any board is asked.
    if (auto fault = world_->take_enumerate_fault()) return fail(*fault);
    std::vector<HidDeviceRecord> records;
    for (const auto& board : world_->boards()) {
      for (auto& record : board->enumerate()) {
        // Cuts the path at its first NUL, as a C string would end: the five bytes "ab\0cd" become
        // "ab". A path without one keeps its size.
        record.path.resize(record.path.find('\0') == std::string::npos ? record.path.size()
                                                                       : record.path.find('\0'));
        records.push_back(std::move(record));
      }
    }
    return records;
  }

  Result<std::unique_ptr<HidDevice>> open_path(const std::string& path) override {
    for (const auto& board : world_->boards()) {
      auto opened = board->open(path);
      // Two layers of result: an empty outer one passes the question to the next board, while an
      // error inside it ends the search and is reported as it stands.
      if (!opened) continue;
      if (!*opened) return fail(opened->error());
      return std::unique_ptr<HidDevice>(std::make_unique<SimHidDevice>(board, **opened));
    }
    return fail(hid_error_text("Failed to open a device with path '" + path +
                               "': No such file or directory"));
  }

 private:
  std::shared_ptr<World> world_;
};

}  // namespace

std::shared_ptr<HidApi> make_sim_hid_api(std::shared_ptr<World> world) {
  return std::make_shared<SimHidApi>(std::move(world));
}

HidBackend sim_hid_backend(const std::shared_ptr<World>& world) {
  return HidBackend{make_sim_hid_api(world), world->clock()};
}

}  // namespace veltra::sim
