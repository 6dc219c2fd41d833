/*
 * Keeps the attached boards and the queued enumeration faults behind one mutex and hands boards
 * out as shared pointers, so a caller's board outlives its removal. Attaching and detaching change
 * the list under that mutex and tell the listener after releasing it. The factories at the end
 * fill a world from a scenario by attaching its boards in order.
 */
#include "sim/board_world.hpp"

#include <algorithm>
#include <cstdlib>

namespace veltra::sim {

// Has its own mutex and is held by shared pointer, so a board's hook can still notify after the
// world is gone.
struct World::ChangeListener {
  mutable std::mutex mutex;
  std::function<void()> listener;

  void notify() const {
    std::function<void()> copy;
    {
      // Only the copy is made under the lock; the listener runs outside it and may itself call
      // set_change_listener.
      std::lock_guard lock(mutex);
      copy = listener;
    }
    if (copy) copy();
  }
};

World::World(std::shared_ptr<Clock> clock, HidapiConfig hidapi)
    : clock_(std::move(clock)),
      hidapi_(hidapi),
      change_listener_(std::make_shared<ChangeListener>()) {}

Result<std::shared_ptr<Board>> World::attach(BoardConfig config) {
  std::shared_ptr<Board> board;
  {
    // One lock spans the id check and the push_back, so two concurrent calls cannot both attach
    // the same id.
    std::lock_guard lock(mutex_);
    const bool taken =
        std::ranges::any_of(boards_, [&](const auto& b) { return b->id() == config.id; });
    if (taken) return fail("a board with id " + config.id + " is already attached");
    // A present but empty location asks for a free port; an absent one stays absent.
    if (config.location && config.location->empty()) config.location = free_location_locked();
    board = std::make_shared<Board>(std::move(config), clock_);
    board->set_change_hook([listener = change_listener_] { listener->notify(); });
    boards_.push_back(board);
  }
  notify_changed();
  return board;
}

void World::set_change_listener(std::function<void()> listener) {
  std::lock_guard lock(change_listener_->mutex);
  change_listener_->listener = std::move(listener);
}

void World::notify_changed() const {
  change_listener_->notify();
}

// The first "1-N" that no attached board sits in.
std::string World::free_location_locked() const {
  // With boards in "1-1" and "1-3" this returns "1-2".
  for (int port = 1;; ++port) {
    std::string location = "1-" + std::to_string(port);
    const bool used = std::ranges::any_of(
        boards_, [&](const auto& board) { return board->config().location == location; });
    if (!used) return location;
  }
}

// An empty id detaches the first board, as the lookup goes through board().
Status World::detach(const std::string& id) {
  auto found = board(id);
  if (!found) return fail(found.error());
  (*found)->unplug();
  {
    std::lock_guard lock(mutex_);
    std::erase(boards_, *found);
  }
  notify_changed();
  return {};
}

Result<std::shared_ptr<Board>> World::board(const std::string& id) const {
  std::lock_guard lock(mutex_);
  if (id.empty()) {
    if (boards_.empty()) return fail("no board is attached");
    return boards_.front();
  }
  for (const auto& board : boards_) {
    if (board->id() == id) return board;
  }
  return fail("no board with id " + id);
}

std::vector<std::shared_ptr<Board>> World::boards() const {
  std::lock_guard lock(mutex_);
  return boards_;
}

bool World::hidapi_init_fails() const {
  std::lock_guard lock(mutex_);
  return hidapi_.init_fails;
}

void World::inject_enumerate_fault(Fault fault) {
  // A count of 0 would step past zero in take_enumerate_fault and not be removed there.
  if (fault.count == 0) return;
  std::lock_guard lock(mutex_);
  enumerate_faults_.push_back(std::move(fault));
}

std::optional<std::string> World::take_enumerate_fault() {
  std::lock_guard lock(mutex_);
  if (enumerate_faults_.empty()) return std::nullopt;
  Fault& fault = enumerate_faults_.front();
  // The text is built first because erasing the entry invalidates the reference.
  std::string text = hid_error_text(fault.message);
  if (--fault.count == 0) enumerate_faults_.erase(enumerate_faults_.begin());
  return text;
}

Result<std::shared_ptr<World>> make_world(const Scenario& scenario, std::shared_ptr<Clock> clock) {
  auto world = std::make_shared<World>(std::move(clock), scenario.hidapi);
  for (const auto& config : scenario.boards) {
    if (auto attached = world->attach(config); !attached) return fail(attached.error());
  }
  return world;
}

Result<std::shared_ptr<World>> world_from_environment() {
  auto clock = machine_clock();
  const char* path = std::getenv("VELTRA_SIM_SCENARIO");
  if (!path || !*path) {
    Scenario scenario;
    scenario.boards.push_back(default_board());
    return make_world(scenario, std::move(clock));
  }
  auto scenario = load_scenario_file(path);
  if (!scenario) return fail(scenario.error());
  return make_world(*scenario, std::move(clock));
}

}  // namespace veltra::sim
