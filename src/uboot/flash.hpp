#pragma once
// The UBOOT flashing procedure: puts the board into UBOOT (rebooting it when needed), uploads
// and starts the RAM loader when the board asks for it, erases the range the image covers,
// writes the image block by block, resets the board, and reports its progress on the way.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "config/contract.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "uboot/transport.hpp"
#include "uboot/usb_api.hpp"

namespace veltra {

inline constexpr std::string_view UBOOT_LOADER_MARKER = "UBOOT1.00";
inline constexpr std::size_t LOADER_IMAGE_SIZE = 29'696;  // 0x7400, 58 blocks of 512
inline constexpr std::uint32_t LOADER_LOAD_ADDRESS = 0x12000;

inline constexpr std::uint16_t CMD_WRITE_RAM = 0xFB06;
inline constexpr std::uint16_t CMD_RUN_RAM = 0xFB08;
inline constexpr std::uint16_t CMD_QUERY_CHUNK_SIZE = 0xFC14;
inline constexpr std::uint16_t CMD_ERASE_BLOCK = 0xFB00;
inline constexpr std::uint16_t CMD_ERASE_SECTOR = 0xFB01;
inline constexpr std::uint16_t CMD_WRITE_FLASH = 0xFB04;
inline constexpr std::uint16_t CMD_RESET = 0xFC0C;

// One step of the procedure's progress.
struct FlashStage {
  std::string_view text;  // "Entering UBOOT…", …
};
struct FlashPercent {
  unsigned percent = 0;
};
struct FlashDone {};
using FlashProgress = std::variant<FlashStage, FlashPercent, FlashDone>;

// {"stage": text}, {"percent": n} or {"done": true}.
Json flash_progress_payload(const FlashProgress& progress);
// Where the procedure reports its progress, on the thread that runs it; may be empty.
using FlashProgressSink = std::function<void(const FlashProgress&)>;

// What the procedure runs against: the USB backend, the clock that times its waits, and the
// RAM loader (LOADER_IMAGE; empty when this build carries none).
struct FlashEnvironment {
  UsbApi& usb;
  Clock& clock;
  std::span<const std::uint8_t> loader;
};

// One erase command of the plan that covers an image.
struct EraseCommand {
  std::uint16_t opcode = 0;  // CMD_ERASE_BLOCK (64 KiB) or CMD_ERASE_SECTOR (4 KiB)
  std::uint32_t offset = 0;
};

// 64 KiB blocks where a whole one fits the range rounded up to 4 KiB, sectors elsewhere.
std::vector<EraseCommand> erase_plan(std::uint64_t image_length);

// The write size from the reply to CMD_QUERY_CHUNK_SIZE: its first 4 bytes big-endian when
// within 64-4096, else 512.
std::uint64_t write_size_from_reply(std::span<const std::uint8_t> reply);

// Sends CMD_RESET, which makes the board leave UBOOT and start the firmware in its flash; the
// outcome is ignored (the board may restart before it answers).
void reset_board(UbootDevice& device);

// Flash offsets are 32-bit: an image must fit below 4 GiB. Checked before any USB activity.
Status check_image_size(std::uint64_t size);

// Programs `image` into the board's flash from offset 0. Blocks until done. Only the board that
// `target` admits is rebooted, waited for and programmed.
Status flash_via_uboot(std::span<const std::uint8_t> image, const FlashProgressSink& progress,
                       const FlashEnvironment& environment, const UsbTarget& target = {});

// The loader embedded at build time from VELTRA_LOADER_IMAGE; empty without one (or when the
// file had another size than LOADER_IMAGE_SIZE).
std::span<const std::uint8_t> embedded_loader_image();

// The flashing procedure as the firmware update command receives it: programs an image into
// the board `target` admits and reports every step of it to `progress`.
using Flasher = std::function<Status(std::span<const std::uint8_t> image,
                                     const FlashProgressSink& progress, const UsbTarget& target)>;

// Binds the procedure to a USB backend, the real clock and a loader (by default the embedded
// one; the simulated board supplies its own).
Flasher make_flasher(std::shared_ptr<UsbApi> usb,
                     std::span<const std::uint8_t> loader = embedded_loader_image(),
                     std::shared_ptr<Clock> clock = machine_clock());

}  // namespace veltra
