#pragma once
// The simulated world: the boards attached to the machine and the state of hidapi itself.
// One world serves both faces of every board; the HID adapter (hid_adapter.hpp) and the USB
// adapter look at the same boards. Thread-safe.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/clock.hpp"
#include "sim/board.hpp"
#include "sim/board_config.hpp"

namespace veltra::sim {

class World {
 public:
  explicit World(std::shared_ptr<Clock> clock, HidapiConfig hidapi = {});

  const std::shared_ptr<Clock>& clock() const { return clock_; }

  // Attaches a board after the others (enumeration order follows attachment). Fails when a
  // board with the same id is attached.
  Result<std::shared_ptr<Board>> attach(BoardConfig config);
  // Unplugs the board and removes it; handles opened on it stay dead.
  Status detach(const std::string& id);
  // The board with this id; the first board for an empty id.
  Result<std::shared_ptr<Board>> board(const std::string& id) const;
  std::vector<std::shared_ptr<Board>> boards() const;

  // Called (on the thread that made the change, with no lock held) whenever a board was
  // attached, detached, unplugged or replugged, or one of its faces came or went: what the
  // system's hot-plug notifications are to real boards. Replaces the previous listener.
  void set_change_listener(std::function<void()> listener);
  // Tells the listener that something on the simulated bus changed.
  void notify_changed() const;

  bool hidapi_init_fails() const;
  // The next `fault.count` enumerations fail with the fault's message.
  void inject_enumerate_fault(Fault fault);
  // Consumes one enumeration fault, if any: its HID error text.
  std::optional<std::string> take_enumerate_fault();

 private:
  std::string free_location_locked() const;

  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  HidapiConfig hidapi_;
  std::vector<std::shared_ptr<Board>> boards_;
  std::vector<Fault> enumerate_faults_;
  struct ChangeListener;
  const std::shared_ptr<ChangeListener> change_listener_;  // shared with the boards' hooks
};

// A world built from a scenario.
Result<std::shared_ptr<World>> make_world(const Scenario& scenario, std::shared_ptr<Clock> clock);

// The world of --simulate on the machine's clock: the scenario file named by the environment
// variable VELTRA_SIM_SCENARIO, or else one default board.
Result<std::shared_ptr<World>> world_from_environment();

}  // namespace veltra::sim
