/*
 * Turns JSON descriptions of simulated boards into config structs and back, and supplies the
 * built-in default board. Parsing runs from the scenario file to the scenario, its boards and
 * their interfaces, firmware, telemetry and USB section, and stops at the first error. Each level
 * adds its own place to the error text, so the final message points to the exact member. The
 * structs are filled with defaults first and a member left out keeps its default, while JSON null
 * clears the values that may be absent. The code keeps no state between calls; results and errors
 * travel only through the returned values and the out parameters.
 */
#include "sim/board_config.hpp"

#include "config/boards.hpp"
#include "core/bridge_path.hpp"
#include "core/usb_location.hpp"
#include "sim/usb_board.hpp"

#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

namespace veltra::sim {

namespace {

// Reads the members of one JSON object; errors name the member's place ("interfaces[0].path").
class Fields {
 public:
  // Keeps a reference to `json`, so the JSON value has to outlive this object. An empty `place`
  // stands for the top level, where member names appear in errors without a prefix.
  Fields(const Json& json, std::string place) : json_(json), place_(std::move(place)) {}

  // Has to run before the member readers: find() on a non-object finds nothing, so a number or
  // array would otherwise pass as an object with all members left out.
  Status check_object() const {
    if (!json_.is_object()) return fail(place_or("description") + ": expected an object");
    return {};
  }
  const Json* find(std::string_view key) const {
    auto it = json_.find(key);
    return it == json_.end() ? nullptr : &*it;
  }
  std::string where(std::string_view key) const {
    return place_.empty() ? std::string(key) : place_ + "." + std::string(key);
  }

  // An integer, written as a number or as a "0x…" string.
  template <typename T>
  Status integer(std::string_view key, T& out) const {
    // A missing member is a success that leaves `out` untouched, which is how callers keep the
    // defaults they stored beforehand. The other readers follow the same rule, and none of them
    // writes `out` on failure.
    const Json* value = find(key);
    if (!value) return {};
    long long number = 0;
    if (value->is_number_integer()) {
      number = value->get<long long>();
    } else if (value->is_string() && value->get<std::string>().starts_with("0x")) {
      const std::string text = value->get<std::string>();
      // Parsing starts after the "0x" and has to consume the whole rest: "0xFF00" gives 65280,
      // while "0x" alone has no digits and "0x12G" stops before the G, so both are refused.
      auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), number, 16);
      if (error != std::errc{} || end != text.data() + text.size()) return bad_integer<T>(key);
    } else {
      return bad_integer<T>(key);
    }
    // The comparison is made in long long before narrowing, so a large value is refused instead of
    // wrapping: 300 for the uint8_t `cpu_load` yields "telemetry.cpu_load: expected an integer
    // 0..255". T's limits must themselves fit in long long; uint32_t does, but the maximum of
    // uint64_t would turn into -1.
    if (number < static_cast<long long>(std::numeric_limits<T>::min()) ||
        number > static_cast<long long>(std::numeric_limits<T>::max())) {
      return bad_integer<T>(key);
    }
    out = static_cast<T>(number);
    return {};
  }

  // Distinguishes three cases: a missing member keeps `out`, null empties it, and a number
  // replaces it. Reading goes through a local, so a bad number leaves `out` as it was.
  template <typename T>
  Status optional_integer(std::string_view key, std::optional<T>& out) const {
    const Json* value = find(key);
    if (!value) return {};
    if (value->is_null()) {
      out.reset();
      return {};
    }
    T number{};
    if (auto read = integer(key, number); !read) return read;
    out = number;
    return {};
  }

  Status string(std::string_view key, std::string& out) const {
    const Json* value = find(key);
    if (!value) return {};
    if (!value->is_string()) return fail(where(key) + ": expected a string");
    out = value->get<std::string>();
    return {};
  }

  // A string that may be null (absent on the device); a missing member keeps `out`.
  Status nullable_string(std::string_view key, std::optional<std::string>& out) const {
    const Json* value = find(key);
    if (!value) return {};
    if (value->is_null()) {
      out.reset();
      return {};
    }
    if (!value->is_string()) return fail(where(key) + ": expected a string or null");
    out = value->get<std::string>();
    return {};
  }

  Status boolean(std::string_view key, bool& out) const {
    const Json* value = find(key);
    if (!value) return {};
    if (!value->is_boolean()) return fail(where(key) + ": expected true or false");
    out = value->get<bool>();
    return {};
  }

 private:
  // Quotes the range of the target type, so wrong type, bad hex text and out-of-range values share
  // one message.
  template <typename T>
  Status bad_integer(std::string_view key) const {
    return fail(where(key) + ": expected an integer " +
                std::to_string(static_cast<long long>(std::numeric_limits<T>::min())) + ".." +
                std::to_string(static_cast<long long>(std::numeric_limits<T>::max())));
  }
  std::string place_or(std::string_view fallback) const {
    return place_.empty() ? std::string(fallback) : place_;
  }

  const Json& json_;
  std::string place_;
};

// Runs each step until one fails.
template <typename... Steps>
Status all_of(Steps&&... steps) {
  // Starts as success and is overwritten by each step that runs. The && fold goes left to right
  // and short-circuits, so after a failure `result` still holds that step's error and later steps
  // are not called.
  Status result;
  (void)((result = steps(), result.has_value()) && ...);
  return result;
}

// Builds one interface from defaults plus the given members. `place`, such as "interfaces[0]",
// becomes the prefix of the errors.
Result<InterfaceConfig> parse_interface(const Json& json, const std::string& place) {
  Fields fields(json, place);
  if (auto object = fields.check_object(); !object) return fail(object.error());
  InterfaceConfig config;
  HidDeviceRecord& record = config.record;
  // What a member left out means: the simulated board's ids and the maker's strings.
  record.vendor_id = kSimulatedVendorId;
  record.product_id = kSimulatedProductId;
  record.product_string = std::string(kDefaultProductString);
  record.manufacturer_string = std::string(MAKER_MANUFACTURER);
  // `path_hex` wins when both forms are given. It can carry bytes that a JSON string cannot, such
  // as invalid UTF-8. One of the two is required, as a path has no default.
  if (const Json* hex = fields.find("path_hex")) {
    if (!hex->is_string()) return fail(fields.where("path_hex") + ": expected a hex string");
    auto bytes = parse_hex(hex->get<std::string>());
    if (!bytes) return fail(fields.where("path_hex") + ": " + bytes.error());
    record.path.assign(bytes->begin(), bytes->end());
  } else if (const Json* path = fields.find("path"); path && path->is_string()) {
    record.path = path->get<std::string>();
  } else {
    return fail(fields.where("path") + ": expected a string");
  }
  record.interface_number = 0;
  record.bus_type = 1;  // USB
  auto parsed = all_of(
      [&] { return fields.integer("vendor_id", record.vendor_id); },
      [&] { return fields.integer("product_id", record.product_id); },
      [&] { return fields.integer("usage_page", record.usage_page); },
      [&] { return fields.integer("usage", record.usage); },
      [&] { return fields.integer("interface_number", record.interface_number); },
      [&] { return fields.integer("release_number", record.release_number); },
      [&] { return fields.integer("bus_type", record.bus_type); },
      [&] { return fields.nullable_string("product_string", record.product_string); },
      [&] { return fields.nullable_string("manufacturer_string", record.manufacturer_string); },
      [&] { return fields.nullable_string("serial_number", record.serial_number); },
      [&] { return fields.nullable_string("open_error", config.open_error); });
  if (!parsed) return fail(parsed.error());
  // The default depends on the usage page, so it is worked out only after the integers are read:
  // 0xFF00 and 0x0000 give true, 0x000C gives false. An explicit `carries_text` then overrides it.
  config.carries_text = record.usage_page == 0x0000 || record.usage_page >= 0xFF00;
  if (auto text = fields.boolean("carries_text", config.carries_text); !text)
    return fail(text.error());
  return config;
}

}  // namespace

// Writes straight into `config` in the order below, so when a member fails, those before it have
// already been changed. A caller that needs all or nothing should pass a copy.
Status apply_telemetry(const Json& json, TelemetryConfig& config) {
  Fields fields(json, "telemetry");
  if (auto object = fields.check_object(); !object) return object;
  return all_of([&] { return fields.integer("cpu_clock_hz", config.cpu_clock_hz); },
                [&] { return fields.integer("cpu_load", config.cpu_load); },
                [&] { return fields.integer("task_id", config.task_id); },
                [&] { return fields.integer("volume", config.volume); },
                [&] { return fields.integer("total_ram", config.total_ram); },
                [&] { return fields.integer("free_ram", config.free_ram); },
                [&] { return fields.integer("min_free_ram", config.min_free_ram); },
                [&] { return fields.optional_integer("uptime_sec", config.uptime_sec); },
                [&] { return fields.string("top_task", config.top_task); },
                [&] { return fields.boolean("drift", config.drift); },
                [&] { return fields.integer("seed", config.seed); });
}

namespace {

Status parse_firmware(const Json& json, FirmwareConfig& config) {
  Fields fields(json, "firmware");
  if (auto object = fields.check_object(); !object) return object;
  // Seeded with the current value so that a missing `keepalive_ms` converts back to the same
  // duration. The 32-bit type also makes negative durations an error.
  std::uint32_t keepalive_ms = static_cast<std::uint32_t>(config.keepalive.count());
  auto parsed = all_of([&] { return fields.string("version", config.version); },
                       [&] { return fields.integer("keepalive_ms", keepalive_ms); });
  config.keepalive = std::chrono::milliseconds(keepalive_ms);
  return parsed;
}

// Returns 0 to 15, or -1 for any other character; 'b' and 'B' both give 11.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<BoardConfig> parse_board(const Json& json) {
  Fields fields(json, "");
  if (auto object = fields.check_object(); !object) return fail(object.error());
  BoardConfig board;
  if (auto id = fields.string("id", board.id); !id) return fail(id.error());
  if (auto location = fields.nullable_string("location", board.location); !location) {
    return fail(location.error());
  }
  // An empty location skips the format check because it is a valid request for an automatically
  // chosen socket, and null has already become nullopt.
  if (board.location && !board.location->empty() && !is_usb_location(*board.location)) {
    return fail("location: expected a USB location such as \"1-4.2\"");
  }
  const Json* interfaces = fields.find("interfaces");
  // Missing, wrongly typed and empty all end in the same error, so a parsed board has at least one
  // interface.
  if (!interfaces || !interfaces->is_array() || interfaces->empty()) {
    return fail("interfaces: expected a non-empty array");
  }
  for (std::size_t i = 0; i < interfaces->size(); ++i) {
    auto parsed = parse_interface((*interfaces)[i], "interfaces[" + std::to_string(i) + "]");
    if (!parsed) return fail(parsed.error());
    board.interfaces.push_back(std::move(*parsed));
  }
  if (const Json* firmware = fields.find("firmware")) {
    if (auto parsed = parse_firmware(*firmware, board.firmware); !parsed)
      return fail(parsed.error());
  }
  if (const Json* telemetry = fields.find("telemetry")) {
    if (auto parsed = apply_telemetry(*telemetry, board.telemetry); !parsed)
      return fail(parsed.error());
  }
  if (const Json* usb = fields.find("usb")) {
    // Parsed only to check it: the result is dropped and the JSON itself is stored, which lets
    // to_json() hand it back unchanged.
    if (auto parsed = parse_uboot_board_config(*usb); !parsed)
      return fail("usb: " + parsed.error());
    board.usb = *usb;
  }
  return board;
}

Result<Scenario> parse_scenario(const Json& json) {
  if (!json.is_object()) return fail("scenario: expected an object");
  Scenario scenario;
  if (auto hidapi = json.find("hidapi"); hidapi != json.end()) {
    Fields fields(*hidapi, "hidapi");
    if (auto object = fields.check_object(); !object) return fail(object.error());
    if (auto init = fields.boolean("init_fails", scenario.hidapi.init_fails); !init) {
      return fail(init.error());
    }
  }
  auto boards = json.find("boards");
  // Leaving out `boards` is valid and gives a scenario with none; default_board() is not
  // substituted here.
  if (boards == json.end()) return scenario;
  if (!boards->is_array()) return fail("boards: expected an array");
  for (std::size_t i = 0; i < boards->size(); ++i) {
    auto board = parse_board((*boards)[i]);
    // The board's error already starts with its own place, so the pieces join into one path, such
    // as "boards[1].interfaces[0].path: expected a string".
    if (!board) return fail("boards[" + std::to_string(i) + "]." + board.error());
    scenario.boards.push_back(std::move(*board));
  }
  return scenario;
}

Result<Scenario> load_scenario_file(const std::string& path) {
  std::ifstream file(file_path(path));
  if (!file) return fail("cannot read scenario file " + path);
  std::stringstream text;
  text << file.rdbuf();
  // With exceptions turned off, malformed text comes back as a discarded value, which has to be
  // tested before use.
  Json json = Json::parse(text.str(), nullptr, false);
  if (json.is_discarded()) return fail("scenario file " + path + " is not valid JSON");
  auto scenario = parse_scenario(json);
  if (!scenario) return fail("scenario file " + path + ": " + scenario.error());
  return scenario;
}

BoardConfig default_board() {
  BoardConfig board;
  board.id = "board1";
  InterfaceConfig vendor;
  vendor.record.path = "/dev/hidraw-sim0";
  vendor.record.vendor_id = kSimulatedVendorId;
  vendor.record.product_id = kSimulatedProductId;
  vendor.record.usage_page = 0xFF00;
  vendor.record.usage = 0x0001;
  vendor.record.interface_number = 2;
  vendor.record.release_number = 0x0100;
  vendor.record.bus_type = 1;
  vendor.record.product_string = std::string(kDefaultProductString);
  vendor.record.manufacturer_string = std::string(MAKER_MANUFACTURER);
  vendor.record.serial_number = "SIM0001";
  // Copied after the shared fields are set, so both interfaces have the same ids, strings and
  // serial number. A field set on `vendor` below this line would not reach `consumer`.
  InterfaceConfig consumer = vendor;
  consumer.record.path = "/dev/hidraw-sim1";
  consumer.record.usage_page = 0x000C;
  consumer.record.interface_number = 3;
  // Set by hand because the usage-page rule in parse_interface() does not run for boards built in
  // code.
  consumer.carries_text = false;
  board.interfaces = {vendor, consumer};
  board.firmware.keepalive = std::chrono::milliseconds(1000);
  return board;
}

// Writes the form that parse_board() reads, with defaults spelled out, so reading it back does not
// depend on them.
Json to_json(const BoardConfig& board) {
  Json json;
  json["id"] = board.id;
  json["location"] = board.location ? Json(*board.location) : Json(nullptr);
  Json interfaces = Json::array();
  for (const auto& interface : board.interfaces) {
    const auto& r = interface.record;
    // Absent strings are written as null rather than left out: parse_interface() would fill a
    // missing `product_string` with the default, while null brings back nullopt.
    auto nullable = [](const std::optional<std::string>& text) {
      return text ? Json(*text) : Json(nullptr);
    };
    Json item;
    // Hex keeps the path exact whatever bytes it holds, since JSON text has to be valid UTF-8.
    item["path_hex"] =
        to_hex(std::span(reinterpret_cast<const std::uint8_t*>(r.path.data()), r.path.size()));
    item["vendor_id"] = r.vendor_id;
    item["product_id"] = r.product_id;
    item["usage_page"] = r.usage_page;
    item["usage"] = r.usage;
    item["interface_number"] = r.interface_number;
    item["release_number"] = r.release_number;
    item["bus_type"] = r.bus_type;
    item["product_string"] = nullable(r.product_string);
    item["manufacturer_string"] = nullable(r.manufacturer_string);
    item["serial_number"] = nullable(r.serial_number);
    item["carries_text"] = interface.carries_text;
    item["open_error"] = nullable(interface.open_error);
    interfaces.push_back(std::move(item));
  }
  json["interfaces"] = std::move(interfaces);
  json["firmware"] = {{"version", board.firmware.version},
                      {"keepalive_ms", board.firmware.keepalive.count()}};
  const auto& t = board.telemetry;
  json["telemetry"] = {{"cpu_clock_hz", t.cpu_clock_hz},
                       {"cpu_load", t.cpu_load},
                       {"task_id", t.task_id},
                       {"volume", t.volume},
                       {"total_ram", t.total_ram},
                       {"free_ram", t.free_ram},
                       {"min_free_ram", t.min_free_ram},
                       {"uptime_sec", t.uptime_sec ? Json(*t.uptime_sec) : Json(nullptr)},
                       {"top_task", t.top_task},
                       {"drift", t.drift},
                       {"seed", t.seed}};
  json["usb"] = board.usb;
  return json;
}

Result<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  // The pending first digit of a byte, or -1 between bytes. For "4f" it becomes 4, then 4 << 4 |
  // 15 gives 79 and it returns to -1.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t' || c == '\n' || c == '\r' || c == '-') {
      // Separators may repeat but may not split a byte: "02  4f" is accepted, "0 24f" is not.
      // Empty text gives an empty vector.
      if (high >= 0) return fail("hex bytes must have two digits");
      continue;
    }
    const int digit = hex_digit(c);
    if (digit < 0) return fail(std::string("not a hex digit: ") + c);
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) return fail("odd number of hex digits");
  return bytes;
}

}  // namespace veltra::sim
