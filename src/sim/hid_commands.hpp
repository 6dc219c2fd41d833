#pragma once
// The `sim_…` commands that drive the simulated boards' HID face from the headless host and
// from a window started with --simulate (docs/simulator.md).
#include <memory>

#include "core/result.hpp"
#include "hid/hid_actor.hpp"
#include "sim/board_world.hpp"

namespace veltra {
class CommandRouter;
}

namespace veltra::sim {

void register_sim_hid_commands(CommandRouter& router, std::shared_ptr<World> world);

// Puts the world's HID face in place of the system's hidapi: registers the `sim_…` commands
// and returns the actor's backend over the world.
HidBackend attach_sim_hid(CommandRouter& router, const std::shared_ptr<World>& world);

// The world of --simulate on the machine's clock: the scenario file named by the environment
// variable VELTRA_SIM_SCENARIO, or else one default board.
Result<std::shared_ptr<World>> world_from_environment();

}  // namespace veltra::sim
