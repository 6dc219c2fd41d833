#pragma once
// The shell's core facility: the application's identity, the window's state, toggling maximize
// and emitting events to the page's own listeners. Listening and unlistening happen in the page.
#include <memory>
#include <string>

#include "shell/facility.hpp"

namespace veltra {

// {name, version, identifier, bundle_type, firmware_key, loader_image}
Json app_info();

// The window's grants from the static configuration.
PermissionGrants configured_grants();

class CoreFacility final : public ShellBoundFacility {
 public:
  std::string name() const override { return "core"; }
  void call(std::string_view operation, Json args, Reply reply) override;
};

// The facilities every backend offers, for the application's wiring.
std::unique_ptr<Facility> make_core_facility();
std::unique_ptr<Facility> make_opener_facility();
std::unique_ptr<Facility> make_process_facility();

}  // namespace veltra
