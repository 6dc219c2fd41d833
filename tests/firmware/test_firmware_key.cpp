// The firmware key of the test build of the app: linked in place of the key generated from the
// build setting, so that encrypted images can be flashed end to end.
#include "firmware/firmware_key.hpp"
#include "firmware_test_util.hpp"

namespace veltra {

std::optional<FirmwareKey> build_firmware_key() {
  return testing::kTestKey;
}

}  // namespace veltra
