#pragma once
// Member order is part of the interface, so every JSON value is an ordered_json.
#include <nlohmann/json.hpp>

namespace veltra {

using Json = nlohmann::ordered_json;

}  // namespace veltra
