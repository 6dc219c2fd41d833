#pragma once
// The firmware update: the command `flash_firmware_elevated` and its blocking job, which
// downloads the image, decrypts and checks it when a nonce is given, and hands it to the flasher.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"
#include "firmware/fetch.hpp"
#include "firmware/firmware_key.hpp"
#include "shell/app_handle.hpp"
#include "shell/router.hpp"

namespace veltra {

// Programs an image into the board; emits every "fw-progress" event of an update.
using Flasher = std::function<Status(std::span<const std::uint8_t> image, const AppHandle& app)>;

// The arguments of `flash_firmware_elevated`.
struct FirmwareUpdateRequest {
  std::string url;
  std::string nonce;   // hex; empty for an unencrypted image
  std::string sha256;  // hex digest of the plain image; only used with a nonce
  std::string token;   // bearer token; empty for none
};

struct FirmwareUpdateOptions {
  FetchOptions fetch;
  // The key encrypted images are decrypted with: the one this build carries.
  std::optional<FirmwareKey> key = build_firmware_key();
};

inline constexpr std::string_view kFlashTaskPrefix = "flash task: ";

// Download → (decrypt and check when the nonce is not empty) → flash. The first error ends the
// update, passed on unchanged. Blocks; runs on a blocking worker.
Status run_firmware_update(const AppHandle& app, const FirmwareUpdateRequest& request,
                           const Flasher& flasher, const FirmwareUpdateOptions& options = {});

// How many firmware updates the command is running now.
using RunningUpdates = std::shared_ptr<const std::atomic<int>>;

// Adds `flash_firmware_elevated` to the command table; the count follows its updates.
RunningUpdates register_firmware_commands(CommandRouter& router, Flasher flasher,
                                          FirmwareUpdateOptions options = {});

}  // namespace veltra
