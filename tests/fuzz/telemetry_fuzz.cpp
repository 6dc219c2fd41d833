// The telemetry feature report and the float texts its sample is written with. Input: the
// report's bytes; every 4 bytes of it are also taken as a float.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "fuzz_support.hpp"
#include "hid/telemetry.hpp"

namespace {

bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// `exact`: the JSON number must be written exactly as the text. Checked for the values a
// telemetry report can hold, and for any float when VELTRA_FUZZ_EXACT_FLOATS is set (some
// fail it: crashes/telemetry/README.md).
void check_float_text(float value, bool exact) {
  const std::string text = veltra::float32_text(value);
  if (!std::isfinite(value)) {
    FUZZ_CHECK(text == "null", text);
    FUZZ_CHECK(veltra::float32_json(value).is_null(), text);
    return;
  }
  const float back = std::strtof(text.c_str(), nullptr);
  FUZZ_CHECK(back == value && std::signbit(back) == std::signbit(value),
             text + " does not read back as the same float");
  FUZZ_CHECK(text.find_first_of(".e") != std::string::npos, text + " lacks '.' or exponent");
  const std::string written = veltra::float32_json(value).dump();
  FUZZ_CHECK(std::strtof(written.c_str(), nullptr) == value, written);
  if (exact) FUZZ_CHECK(written == text, text + " is written as " + written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> report(data, size);
  const auto sample = veltra::decode_telemetry(report);
  const bool expected = size >= 24 && data[0] == 'J' && data[1] == 'L';
  FUZZ_CHECK(sample.has_value() == expected, "JL reports of 24 bytes or more decode");
  if (sample) {
    FUZZ_CHECK(sample->used_ram_kb >= 0.0f, "used RAM is never negative");
    FUZZ_CHECK(veltra::fuzz::is_valid_utf8(sample->top_task), sample->top_task);
    if (!sample->top_task.empty()) {
      // NULs go first, then white space: a NUL that white space hid stays ("a\0\t" is "a\0").
      FUZZ_CHECK(
          !is_ascii_space(sample->top_task.front()) && !is_ascii_space(sample->top_task.back()),
          "the task name is trimmed");
    }
    const std::string json = veltra::to_json(*sample).dump();
    FUZZ_CHECK(veltra::Json::accept(json), json);
    (void)veltra::spike_line(*sample);
    for (float value : {sample->total_ram_kb, sample->free_ram_kb, sample->used_ram_kb,
                        sample->min_free_ram_kb}) {
      check_float_text(value, true);
    }
  }
  static const bool exact_floats = std::getenv("VELTRA_FUZZ_EXACT_FLOATS") != nullptr;
  for (std::size_t offset = 0; offset + 4 <= size; offset += 4) {
    float value = 0;
    std::memcpy(&value, data + offset, sizeof value);
    check_float_text(value, exact_floats);
  }
  return 0;
}
