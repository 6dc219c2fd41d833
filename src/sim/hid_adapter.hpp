#pragma once
// The simulated boards behind the same HidApi interface as the system's hidapi.
#include <memory>

#include "hid/hid_actor.hpp"
#include "hid/hid_api.hpp"
#include "sim/board_world.hpp"

namespace veltra::sim {

std::shared_ptr<HidApi> make_sim_hid_api(std::shared_ptr<World> world);

// The actor's backend for a simulated world: its HID adapter and its clock.
HidBackend sim_hid_backend(const std::shared_ptr<World>& world);

}  // namespace veltra::sim
