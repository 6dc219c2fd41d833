/*
 * Checks a store that holds one value per type: a second value of a type is refused and destroyed,
 * lookup goes by type, and clear() drops later values before earlier ones. The test values report
 * from their destructors into a log or list, which makes the moment of each drop visible. Moving
 * one takes the pointer out of the source, so the emptied source stays silent and an entry stands
 * for a real drop.
 */
#include "shell/managed_state.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace veltra {
namespace {

struct Tracked {
  std::vector<std::string>* log;
  std::string name;
  Tracked(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  Tracked(Tracked&& o) noexcept : log(std::exchange(o.log, nullptr)), name(std::move(o.name)) {}
  ~Tracked() {
    if (log) log->push_back("dropped " + name);
  }
};
struct Other {
  int value;
};

TEST(ManagedState, SecondValueOfATypeIsDiscarded) {
  // Declared before `state` so that it outlives it: `first` is still stored when the test ends,
  // and its destructor writes here.
  std::vector<std::string> log;
  ManagedState state;
  EXPECT_TRUE(state.manage(Tracked(&log, "first")));
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(state.manage(Tracked(&log, "second")));
  EXPECT_EQ(log, std::vector<std::string>{"dropped second"});
  EXPECT_EQ(state.get<Tracked>()->name, "first");
}

TEST(ManagedState, LookupIsByTypeAndClearDropsLatestFirst) {
  std::vector<std::string> log;
  ManagedState state;
  EXPECT_EQ(state.get<Other>(), nullptr);
  state.manage(Tracked(&log, "tracked"));
  state.manage(Other{4});
  EXPECT_EQ(state.get<Other>()->value, 4);
  auto kept = state.get<Tracked>();
  state.clear();
  EXPECT_EQ(state.get<Tracked>(), nullptr);
  EXPECT_TRUE(log.empty()) << "a command still holding the value keeps it alive";
  kept.reset();
  EXPECT_EQ(log, std::vector<std::string>{"dropped tracked"});
}

// A value whose destructor still needs one registered before it (the board watcher's last
// listing goes through the HID actor) finds it while it is being dropped.
TEST(ManagedState, ClearLeavesEarlierValuesReachableWhileALaterOneIsDropped) {
  struct NeedsOther {
    ManagedState* state;
    std::vector<int>* seen;
    NeedsOther(ManagedState* s, std::vector<int>* v) : state(s), seen(v) {}
    NeedsOther(NeedsOther&& o) noexcept : state(std::exchange(o.state, nullptr)), seen(o.seen) {}
    ~NeedsOther() {
      if (!state) return;
      auto other = state->get<Other>();
      seen->push_back(other ? other->value : -1);
      // The value's own entry is already gone while its destructor runs, which gives 0 after the 7
      // found in Other.
      seen->push_back(state->get<NeedsOther>() ? 1 : 0);
    }
  };
  std::vector<int> seen;
  ManagedState state;
  state.manage(Other{7});
  state.manage(NeedsOther(&state, &seen));
  state.clear();
  EXPECT_EQ(seen, (std::vector<int>{7, 0})) << "the earlier value found, the dropped one gone";
  EXPECT_EQ(state.get<Other>(), nullptr);
}

}  // namespace
}  // namespace veltra
