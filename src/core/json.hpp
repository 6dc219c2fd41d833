#pragma once
// Member order is part of the interface, so every JSON value is an ordered_json.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veltra {

using Json = nlohmann::ordered_json;

// How deep a request from outside (a headless line, a page message) may nest arrays and
// objects. Ours need a handful of levels; the parser and every copy recurse per level, so a
// line of 50,000 brackets must be refused before it is parsed.
inline constexpr std::size_t kMaxRequestNesting = 64;

// Whether the arrays and objects in `text` nest at most `max_depth` deep. Brackets inside
// strings do not count; the text need not be valid JSON (the parser judges that afterwards).
bool json_nesting_within(std::string_view text, std::size_t max_depth = kMaxRequestNesting);

}  // namespace veltra
