// Prints what the application registers on the bridge when it is wired as `--simulate` wires
// it, as one JSON object: {"commands", "facilities", "grants" ("facility.operation"),
// "state_events"}. The contract test (contract.test.mjs) compares it with the page's maps in
// ui/src/ipc.ts and with config/contract.json.
#include <cstdio>
#include <memory>

#include "app/wiring.hpp"
#include "core/json.hpp"
#include "shell/fake_backend.hpp"

int main() {
  veltra::Shell shell(std::make_unique<veltra::testing::RecordingBackend>());
  veltra::AppOptions options;
  options.headless = true;
  options.simulate = true;
  veltra::wire_application(shell, options);

  veltra::Json registry;
  registry["commands"] = shell.commands().names();
  registry["facilities"] = shell.facility_names();
  veltra::Json grants = veltra::Json::array();
  for (const auto& [facility, operation] : shell.grants().granted()) {
    grants.push_back(facility + "." + operation);
  }
  registry["grants"] = std::move(grants);
  registry["state_events"] = shell.state_events();
  std::puts(registry.dump(2).c_str());
  shell.shutdown();
  return 0;
}
