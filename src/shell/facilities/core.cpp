/*
 * Serves the page's requests about the application and its window, and builds the facilities and
 * grants used for wiring. A request arrives in call as an operation name with JSON arguments; the
 * answer goes out through reply, exactly once on each path. Window operations are passed to the
 * shell's backend, events to its application handle.
 */
#include "shell/facilities/core.hpp"

#include "config/app.hpp"
#include "core/installation.hpp"
#include "shell/facilities/opener.hpp"
#include "shell/facilities/process.hpp"
#include "shell/shell.hpp"

namespace veltra {

Json app_info() {
  Json info;
  info["name"] = std::string(config::kProductName);
  info["version"] = std::string(config::kVersion);
  info["identifier"] = std::string(config::kIdentifier);
  info["bundle_type"] = running_installation(config::kPackageName, config::kBundleType).bundle_type;
  info["firmware_key"] = config::kHasFirmwareKey;
  info["loader_image"] = config::kHasLoaderImage;
  return info;
}

PermissionGrants configured_grants() {
  PermissionGrants grants;
  for (const auto& grant : config::kGrants) {
    grants.allow(std::string(grant.facility), std::string(grant.operation));
  }
  return grants;
}

void CoreFacility::call(std::string_view operation, Json args, Reply reply) {
  if (operation == "app_info") {
    reply(app_info());
  } else if (operation == "window_state") {
    reply(shell().backend().window_state());
  } else if (operation == "toggle_maximize") {
    auto toggled = shell().backend().toggle_maximize();
    // Success carries no value, so the page gets null; a failure keeps the backend's error.
    reply(toggled ? CommandResult(Json(nullptr)) : fail(toggled.error()));
  } else if (operation == "emit") {
    auto event = CommandArgs("emit", args).string("event");
    if (!event) {
      // Return at once, or a second reply would follow.
      reply(fail(event.error()));
      return;
    }
    auto payload = args.find("payload");
    // A missing payload is sent as null. AppHandle swallows delivery failures, so the null reply
    // below doesn't prove that a window received the event.
    shell().app_handle().emit(*event, payload == args.end() ? Json(nullptr) : *payload);
    reply(Json(nullptr));
  } else {
    reply(fail("core has no operation " + std::string(operation)));
  }
}

std::unique_ptr<Facility> make_core_facility() {
  return std::make_unique<CoreFacility>();
}

std::unique_ptr<Facility> make_opener_facility() {
  return std::make_unique<OpenerFacility>(make_desktop_opener());
}

std::unique_ptr<Facility> make_process_facility() {
  return std::make_unique<ProcessFacility>();
}

}  // namespace veltra
