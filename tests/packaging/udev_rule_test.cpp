// The udev rule and the AppStream hardware list against the code's own board table
// (config/boards.hpp): every device the code opens is granted to the user at the seat, nothing
// else is, and nothing is made world-writable.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "config/boards.hpp"

namespace veltra {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Four hex digits, in sysfs's lower case or modalias's upper case.
std::string hex4(std::uint16_t id, bool upper = false) {
  char text[5];
  std::snprintf(text, sizeof text, upper ? "%04X" : "%04x", static_cast<unsigned>(id));
  return text;
}

// One rule line: its keys (`ATTRS{idVendor}`) with operator and value.
struct Match {
  std::string op;
  std::string value;
};
using Rule = std::map<std::string, Match>;

std::vector<Rule> parse_rules(const std::string& text) {
  static const std::regex kPair(
      R"re(([A-Za-z_]+(?:\{[^}]*\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)")re");
  std::vector<Rule> rules;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    Rule rule;
    for (std::sregex_iterator it(line.begin(), line.end(), kPair), end; it != end; ++it) {
      rule[(*it)[1]] = Match{(*it)[2], (*it)[3]};
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool has(const Rule& rule, const std::string& key, const std::string& op,
         const std::string& value) {
  auto found = rule.find(key);
  return found != rule.end() && found->second.op == op && found->second.value == value;
}

// What a rule grants: (subsystem, vendor, product or "*").
using Grant = std::tuple<std::string, std::string, std::string>;

std::set<Grant> granted(const std::vector<Rule>& rules) {
  std::set<Grant> grants;
  for (const auto& rule : rules) {
    if (!has(rule, "TAG", "+=", "uaccess")) continue;
    if (has(rule, "SUBSYSTEM", "==", "hidraw")) {
      grants.emplace("hidraw", rule.at("ATTRS{idVendor}").value, "*");
    } else if (has(rule, "SUBSYSTEM", "==", "usb") &&
               has(rule, "ENV{DEVTYPE}", "==", "usb_device")) {
      auto product = rule.find("ATTR{idProduct}");
      grants.emplace("usb", rule.at("ATTR{idVendor}").value,
                     product == rule.end() ? "*" : product->second.value);
    } else {
      grants.emplace("other", "", "");
    }
  }
  return grants;
}

// What the code opens, from its own lists.
std::set<Grant> code_devices() {
  std::set<Grant> devices;
  for (auto vendor : ACCEPTED_VENDOR_IDS)
    devices.emplace("hidraw", hex4(vendor), "*");
  for (auto vendor : UBOOT_VENDOR_IDS) {
    for (auto product : UBOOT_PRODUCT_IDS)
      devices.emplace("usb", hex4(vendor), hex4(product));
  }
  for (auto vendor : JIELI_RUNTIME_VENDOR_IDS)
    devices.emplace("usb", hex4(vendor), "*");
  return devices;
}

class UdevRule : public ::testing::Test {
 protected:
  std::string text = read_text(VELTRA_UDEV_RULE);
  std::vector<Rule> rules = parse_rules(text);
};

TEST_F(UdevRule, GrantsTheUserAtTheSeatExactlyTheDevicesTheCodeOpens) {
  ASSERT_FALSE(rules.empty()) << VELTRA_UDEV_RULE;
  const std::set<Grant> grants = granted(rules);
  for (const auto& device : code_devices()) {
    const auto& [subsystem, vendor, product] = device;
    EXPECT_TRUE(grants.contains(device)) << subsystem << " " << vendor << ":" << product;
  }
  EXPECT_EQ(grants, code_devices());
}

TEST_F(UdevRule, ChangesNoModeOwnerOrGroup) {
  for (const auto& rule : rules) {
    for (const char* key : {"MODE", "OWNER", "GROUP"}) {
      EXPECT_FALSE(rule.contains(key)) << key << " in the rule";
    }
  }
  EXPECT_EQ(text.find("0666"), std::string::npos);
  EXPECT_EQ(text.find("MODE"), std::string::npos);
}

TEST_F(UdevRule, TheCommittedCopyIsTheGeneratedOne) {
  EXPECT_EQ(read_text(VELTRA_SOURCE_DIR "/packaging/linux/70-veltra-connect.rules"), text)
      << "copy " VELTRA_UDEV_RULE " to packaging/linux/";
}

// The AppStream description announces the same hardware (the runtime vendors as a whole, the
// UBOOT identities one by one), in modalias form with upper-case hex digits.
TEST(Metainfo, ProvidesTheModaliasesOfTheBoardsTheRuleGrants) {
  const std::string xml =
      read_text(VELTRA_SOURCE_DIR "/packaging/linux/com.veltra.connect.metainfo.xml");
  static const std::regex kModalias(R"(<modalias>([^<]*)</modalias>)");
  std::set<std::string> listed;
  for (std::sregex_iterator it(xml.begin(), xml.end(), kModalias), end; it != end; ++it) {
    listed.insert((*it)[1]);
  }
  std::set<std::string> expected;
  for (auto vendor : UBOOT_VENDOR_IDS) {
    for (auto product : UBOOT_PRODUCT_IDS) {
      expected.insert("usb:v" + hex4(vendor, true) + "p" + hex4(product, true) + "d*");
    }
  }
  // The HID boards are USB devices of these vendors too.
  for (auto vendors : {std::span<const std::uint16_t>(JIELI_RUNTIME_VENDOR_IDS),
                       std::span<const std::uint16_t>(ACCEPTED_VENDOR_IDS)}) {
    for (auto vendor : vendors)
      expected.insert("usb:v" + hex4(vendor, true) + "p*d*");
  }
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace veltra
