#pragma once
// The simulated board's RAM loader: 29,696 bytes of deterministic noise that the simulated
// board expects where a real board expects its device-specific loader. It is only ever handed
// to the flashing procedure together with the simulated USB backend.
#include <cstdint>
#include <span>
#include <string>

namespace veltra::sim {

std::span<const std::uint8_t> simulated_loader_image();
// Its SHA-256 as lowercase hex.
std::string simulated_loader_sha256();

}  // namespace veltra::sim
