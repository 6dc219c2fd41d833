/*
 * Checks how enumerated HID records are filtered, chosen for reconnecting and turned into entries,
 * and how device paths and hidapi messages become UTF-8 text. The filter and reconnect tests build
 * records with one helper and compare the outcome with tables. The entry tests cover default
 * strings and the order of the JSON members. The last tests feed malformed bytes and lone
 * surrogates to the conversions, which answer with a replacement, an escape or no value, depending
 * on the function.
 */
#include "hid/device_entry.hpp"

#include <gtest/gtest.h>

#include <cwchar>
#include <vector>

#include "hid/hid_api.hpp"

namespace veltra {
namespace {

// Leaves the product, manufacturer and serial strings absent, which the test of the default
// strings depends on.
HidDeviceRecord record(std::string path, std::uint16_t vendor, std::uint16_t page) {
  HidDeviceRecord r;
  r.path = std::move(path);
  r.vendor_id = vendor;
  r.product_id = 0x0001;
  r.usage_page = page;
  r.interface_number = 2;
  return r;
}

TEST(CandidateFilter, AcceptsKnownVendorsOnPageZeroOrVendorPages) {
  struct Case {
    std::uint16_t vendor;
    std::uint16_t page;
    bool candidate;
  };
  // Vendor and page must both fit. Page 0xFEFF, one below the vendor range, is refused although
  // its vendor is known, and 0x1234 is refused although its page would do.
  const Case cases[] = {
      {0x4888, 0xFF00, true},  {0x4C4A, 0x0000, true},  {0x5A10, 0xFFFF, true},
      {0xDA01, 0xFF02, true},  {0x4C4A, 0x0001, false}, {0x4C4A, 0x000C, false},
      {0x4C4A, 0xFEFF, false}, {0x1234, 0xFF00, false}, {0x0000, 0x0000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_candidate(record("p", c.vendor, c.page)), c.candidate)
        << std::hex << c.vendor << " page " << c.page;
  }
}

TEST(ReconnectChoice, PrefersTheFirstVendorPageThenPageZero) {
  struct Case {
    const char* name;
    std::vector<HidDeviceRecord> records;
    std::optional<std::string> chosen;
  };
  // List order decides only between records of the same rank: a vendor page placed second still
  // beats page zero, while of two vendor pages the first wins whatever its vendor.
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"vendor page after page zero",
       {record("zero", 0x4C4A, 0x0000), record("vendor", 0x4C4A, 0xFF00)},
       "vendor"},
      {"first of two vendor pages",
       {record("a", 0x5A10, 0xFF01), record("b", 0x4C4A, 0xFF00)},
       "a"},
      {"page zero when no vendor page",
       {record("kbd", 0x4C4A, 0x0001), record("zero", 0xDA01, 0x0000)},
       "zero"},
      {"keyboard and consumer never",
       {record("kbd", 0x4C4A, 0x0001), record("cc", 0x4C4A, 0x000C)},
       std::nullopt},
      {"foreign vendor never", {record("x", 0x046D, 0xFF00)}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = choose_reconnect_candidate(c.records);
    EXPECT_EQ(chosen ? std::optional(chosen->path) : std::nullopt, c.chosen) << c.name;
  }
}

TEST(DeviceEntry, FillsAbsentStringsWithDefaults) {
  HidDeviceRecord r = record("/dev/hidraw3", 0x4C4A, 0xFF00);
  // The product name has a fixed default, but the manufacturer's default is the second argument,
  // so the same record yields another manufacturer in the next check.
  EXPECT_EQ(
      entry_from_record(r, MAKER_MANUFACTURER),
      (HidDeviceEntry{"/dev/hidraw3", 0x4C4A, 1, "Veltra Lite", std::string(MAKER_MANUFACTURER),
                      0xFF00, 2, std::nullopt, std::nullopt}));
  EXPECT_EQ(entry_from_record(r, kReconnectManufacturer).manufacturer_string, "Veltra Audio");
  r.product_string = "";  // present but empty is used as it is
  r.manufacturer_string = "Maker";
  auto entry = entry_from_record(r, MAKER_MANUFACTURER);
  EXPECT_EQ(entry.product_string, "");
  EXPECT_EQ(entry.manufacturer_string, "Maker");
  r.serial_number = "0042";  // the board's serial number is passed on
  EXPECT_EQ(entry_from_record(r, MAKER_MANUFACTURER).serial_number, "0042");
}

TEST(DeviceEntry, WritesMembersInOrder) {
  // Comparing the dumped text checks the order as well as the values. Numbers are decimal (23056
  // is 0x5A10, 65282 is 0xFF02), and absent values are written as null rather than left out.
  EXPECT_EQ(to_json(fallback_entry("p")).dump(),
            "{\"path\":\"p\",\"vendor_id\":23056,\"product_id\":0,\"product_string\":\"Veltra "
            "Lite\",\"manufacturer_string\":\"Brisklane\",\"usage_page\":65282,"
            "\"interface_number\":0,\"location\":null,\"serial_number\":null}");
  HidDeviceEntry located = fallback_entry("p");
  located.location = "3-1.4";
  located.serial_number = "SN-7";
  EXPECT_EQ(to_json(located)["location"], "3-1.4");
  EXPECT_EQ(to_json(located).back(), "SN-7");
}

TEST(DevicePath, DecodesUpToTheFirstNulWithReplacement) {
  // The explicit length 8 keeps the NUL and the "b" in the string; without it the literal would
  // end at the NUL and nothing would be tested.
  EXPECT_EQ(decoded_path(std::string("/dev/a\0b", 8)), "/dev/a");
  EXPECT_EQ(decoded_path("/dev/\xFF"), "/dev/\xEF\xBF\xBD");
}

TEST(DevicePath, QuotesForTheLogWithEscapes) {
  // Invalid bytes stay distinguishable here, where decoded_path would replace them. 0xC3 is
  // escaped at the end of the string but kept before 0xA9, with which it forms a valid character.
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/hidraw0", "\"/dev/hidraw0\""}, {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""}, {"esc\x1b", "\"esc\\u{1b}\""},
      {"bad\xFF\xC3", "\"bad\\xff\\xc3\""}, {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& [raw, quoted] : cases)
    EXPECT_EQ(quoted_path(raw), quoted);
}

TEST(HidErrorText, ConvertsWideMessages) {
  EXPECT_EQ(hid_error_text(std::string("Success")), "hidapi error: Success");
  EXPECT_EQ(hid_error_text(std::nullopt), "hidapi error: (could not get error message)");
  EXPECT_EQ(wide_to_utf8(L"caf\u00e9 \U0001F600"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(wide_to_utf8(nullptr), std::nullopt);
  // One lone surrogate refuses the whole string; the valid "a" before it is not returned.
  const wchar_t surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  EXPECT_EQ(wide_to_utf8(surrogate), std::nullopt);
#if WCHAR_MAX > 0xFFFF
  // Only a 32-bit wchar_t (Linux) holds a value beyond Unicode; Windows' 16-bit one is UTF-16,
  // whose faults are the lone halves of a pair (above and ConvertsUtf16AndRefusesHalvesOfAPair).
  const wchar_t too_large[] = {static_cast<wchar_t>(0x110000), 0};
  EXPECT_EQ(wide_to_utf8(too_large), std::nullopt);
  EXPECT_EQ(hid_error_text(wide_to_utf8(too_large)), "hidapi error: (could not get error message)");
#endif
}

// Windows' hidapi hands out UTF-16: characters beyond U+FFFF come as surrogate pairs.
TEST(HidErrorText, ConvertsUtf16AndRefusesHalvesOfAPair) {
  // U+1F600 is the pair D83D DE00, so the refused cases use its halves alone or in the wrong
  // place.
  const std::pair<std::u16string, std::optional<std::string>> cases[] = {
      {u"", ""},
      {u"caf\u00e9 \u20ac", "caf\xC3\xA9 \xE2\x82\xAC"},
      {u"\U0001F600!", "\xF0\x9F\x98\x80!"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {{u'a', char16_t{0xD83D}}, std::nullopt},              // high half at the end
      {{char16_t{0xD83D}, u'a'}, std::nullopt},              // high half before a letter
      {{char16_t{0xDE00}, u'a'}, std::nullopt},              // low half first
      {{char16_t{0xD83D}, char16_t{0xD83D}}, std::nullopt},  // two high halves
  };
  for (const auto& [utf16, utf8] : cases)
    EXPECT_EQ(utf16_to_utf8(utf16), utf8) << utf16.size();
}

}  // namespace
}  // namespace veltra
