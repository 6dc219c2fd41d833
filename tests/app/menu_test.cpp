/*
 * Checks the application menu in two halves: the tree that build_app_menu returns, compared with
 * literal texts and ids, and the events that on_menu_event sends for an id through an AppHandle
 * into a recording sink. The ids expected in the tree are the ones the second test feeds in, so
 * renaming one has to be done on both sides.
 */
#include "app/menu.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace veltra {
namespace {

struct RecordingSink : EventSink {
  std::vector<std::pair<std::string, Json>> events;
  void emit(std::string_view event, const Json& payload) override {
    // The name is copied into a string, since the view is only good for the duration of the call.
    events.emplace_back(std::string(event), payload);
  }
};

TEST(Menu, TreeHasTheEntriesInDisplayOrder) {
  const MenuBar bar = build_app_menu();
  ASSERT_EQ(bar.submenus.size(), 2u);
  const auto& app = bar.submenus[0];
  EXPECT_EQ(app.text, "Veltra Connect");
  ASSERT_EQ(app.children.size(), 2u);
  EXPECT_EQ(app.children[0].text, "Check for App Updates\u2026");
  EXPECT_EQ(app.children[0].id, "check_app_update");
  EXPECT_EQ(app.children[1].kind, MenuEntry::Kind::Quit);
  EXPECT_EQ(app.children[1].text, "Quit");
  const auto& firmware = bar.submenus[1];
  EXPECT_EQ(firmware.text, "Firmware");
  ASSERT_EQ(firmware.children.size(), 1u);
  EXPECT_EQ(firmware.children[0].text, "Update Firmware\u2026");
  EXPECT_EQ(firmware.children[0].id, "update_fw");
  EXPECT_TRUE(firmware.children[0].text.ends_with("\xE2\x80\xA6")) << "one ellipsis character";
}

TEST(Menu, ListenerEmitsNullEventsForTheTwoItemsOnly) {
  auto sink = std::make_shared<RecordingSink>();
  AppHandle app(sink);
  // Matching is exact: the empty id, the wrong case, "quit" and the trailing space add nothing, so
  // seven calls leave three events, one of them from the repeated id.
  for (auto id : {"check_app_update", "update_fw", "check_app_update", "", "Update_fw", "quit",
                  "check_app_update "}) {
    on_menu_event(app, id);
  }
  ASSERT_EQ(sink->events.size(), 3u);
  EXPECT_EQ(sink->events[0].first, "menu-check-app-update");
  EXPECT_EQ(sink->events[1].first, "menu-update-firmware");
  EXPECT_EQ(sink->events[2].first, "menu-check-app-update");
  for (const auto& [name, payload] : sink->events)
    EXPECT_TRUE(payload.is_null()) << name;
}

}  // namespace
}  // namespace veltra
