#pragma once
// Facilities: the shell's own services that the page may call (opener, updater, process, core),
// each call subject to the window's permission grants.
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "core/json.hpp"
#include "shell/router.hpp"

namespace veltra {

class Shell;

class Facility {
 public:
  virtual ~Facility() = default;
  virtual std::string name() const = 0;
  // Runs once when the shell starts, in registration order. An error ends start-up.
  virtual Status initialize(Shell& /*shell*/) { return {}; }
  // One call from the page or the headless host; `reply` is called exactly once, from any thread.
  virtual void call(std::string_view operation, Json args, Reply reply) = 0;
  // A script a window injects at the start of every page of the app, or empty.
  virtual std::string page_script() const { return {}; }
};

// A facility that works through the shell that started it (its window, its events).
class ShellBoundFacility : public Facility {
 public:
  Status initialize(Shell& shell) override {
    shell_ = &shell;
    return {};
  }

 protected:
  Shell& shell() const { return *shell_; }

 private:
  Shell* shell_ = nullptr;
};

// Which facility operations the page may call. Everything not granted is refused.
class PermissionGrants {
 public:
  PermissionGrants& allow(std::string facility, std::string operation) {
    granted_.emplace(std::move(facility), std::move(operation));
    return *this;
  }
  bool allows(std::string_view facility, std::string_view operation) const {
    return granted_.contains(std::pair<std::string, std::string>(facility, operation));
  }
  // Every granted (facility, operation) pair.
  const std::set<std::pair<std::string, std::string>>& granted() const { return granted_; }

 private:
  std::set<std::pair<std::string, std::string>> granted_;
};

}  // namespace veltra
