/*
 * Programs an image into a board over USB, from the size checks to the final reset.
 * flash_via_uboot gets a claimed device from reach_uboot_device, hands it to program_device and
 * releases it whatever the outcome. The order inside is fixed: start the RAM loader if the product
 * string asks for it, query the write size, erase, write, reset. The UbootDevice carries the
 * handle, the command tag and the write size through these steps, and a failed loader, erase or
 * write step ends the run before the reset is sent.
 */
#include "uboot/flash.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include "config/contract.hpp"
#include "core/byte_order.hpp"
#include "core/debug_string.hpp"
#include "uboot/text.hpp"
#include "uboot/transport.hpp"

namespace veltra {

namespace {

using namespace std::chrono_literals;

constexpr auto kSettleAfterTrigger = 500ms;
constexpr auto kReopenInterval = 600ms;
constexpr auto kAppearDeadline = 20s;
constexpr auto kLoaderStartWait = 600ms;
constexpr auto kRetryPause = 20ms;
constexpr auto kBlockPause = 500us;

constexpr int kWriteAttempts = 3;
constexpr std::size_t kLoaderBlockSize = 512;
// These bound the drain: at most 64 reads of 64 bytes, 4096 bytes in all, and about 3.2 s if every
// read used up its 50 ms.
constexpr int kDrainReads = 64;
constexpr std::size_t kDrainReadSize = 64;
constexpr unsigned kDrainTimeoutMs = 50;

constexpr std::uint64_t kSectorSize = 4096;
constexpr std::uint64_t kBlockSize = 65536;
// Inclusive: an image of exactly 2^32 bytes has its last byte at offset 0xFFFFFFFF, which still
// fits the 32-bit offsets.
constexpr std::uint64_t kMaxImageSize = std::uint64_t{1} << 32;
constexpr std::uint64_t kDefaultWriteSize = 512;
constexpr std::uint64_t kMinWriteSize = 64;
constexpr std::uint64_t kMaxWriteSize = 4096;
constexpr std::uint32_t kQueryReplyLength = 16;
constexpr std::uint32_t kEraseReplyLength = 16;

void report_progress(const FlashProgressSink& progress, const FlashProgress& step) {
  if (progress) progress(step);
}

// The load address big-endian, then 0x00 0x81.
constexpr std::array<std::uint8_t, 6> kRunRamParameters = [] {
  // The load address 0x12000 replaces the first four zeros, so the bytes sent are 00 01 20 00 00
  // 81.
  std::array<std::uint8_t, 6> parameters{0, 0, 0, 0, 0x00, 0x81};
  write_be(std::span(parameters), 0, LOADER_LOAD_ADDRESS);
  return parameters;
}();
constexpr std::array<std::uint8_t, 4> kResetParameters{0x00, 0x00, 0x00, 0x01};

// Why no board came: a running board that the reboot request could not open for lack of
// permission never got it (on Linux, typically no device-access rule is installed).
std::string reboot_refusal_note(const RebootRequests& requests) {
  if (!requests.access_denied) return {};
  return contract::text::reboot_request_refused(*requests.access_denied);
}

// Opens the attached UBOOT device, or reboots the running board into UBOOT and waits for it.
Result<UbootDevice> reach_uboot_device(const FlashEnvironment& env, const UsbTarget& target) {
  auto opened = open_uboot_device(env.usb, target);
  // Any failure, a failed open or claim included, leads on to the reboot request, and its text is
  // dropped.
  if (opened) return opened;
  auto requests = send_reboot_requests(env.usb, target);
  if (!requests) return fail(requests.error());
  env.clock.sleep_for(kSettleAfterTrigger);
  const auto start = env.clock.now();
  for (;;) {
    opened = open_uboot_device(env.usb, target);
    if (opened) return opened;
    // Tested after an attempt, so the board is tried at least once. If attempts took no time they
    // would fall at 0, 0.6, 1.2 s and so on, and the one at 20.4 s would be the last; its error
    // goes into the message.
    if (env.clock.now() - start > kAppearDeadline) {
      return fail(
          contract::text::uboot_wait_timed_out(opened.error() + reboot_refusal_note(*requests)));
    }
    env.clock.sleep_for(kReopenInterval);
  }
}

// Throws away what the freshly started loader left on the IN endpoint.
void drain_in_endpoint(UbootDevice& device) {
  std::array<std::uint8_t, kDrainReadSize> scratch{};
  for (int read = 0; read < kDrainReads; ++read) {
    auto got =
        checked_bulk_read(device.handle.device(), device.endpoint_in, scratch, kDrainTimeoutMs);
    if (!got || *got == 0) return;
  }
}

Status run_loader(UbootDevice& device, const FlashProgressSink& progress,
                  const FlashEnvironment& env) {
  // Never send anything but the real loader to a board's RAM.
  if (env.loader.size() != LOADER_IMAGE_SIZE) return fail(contract::text::no_loader);
  // 58 blocks go to 0x12000, 0x12200 and so on up to 0x19200. A block that fails ends the upload
  // without a retry.
  for (std::size_t offset = 0; offset < env.loader.size(); offset += kLoaderBlockSize) {
    auto block = env.loader.subspan(offset, std::min(kLoaderBlockSize, env.loader.size() - offset));
    auto address = static_cast<std::uint32_t>(LOADER_LOAD_ADDRESS + offset);
    if (auto written = uboot_write_block(device, CMD_WRITE_RAM, address, block); !written) {
      return written;
    }
  }
  auto started = uboot_command(device, CMD_RUN_RAM, kRunRamParameters, std::nullopt, 0, false);
  if (!started) return fail(started.error());
  report_progress(progress, FlashStage{contract::stage::starting_loader});
  env.clock.sleep_for(kLoaderStartWait);
  (void)device.handle->clear_halt(device.endpoint_in);
  (void)device.handle->clear_halt(device.endpoint_out);
  // Bytes left on the endpoint would be taken for the data or status of the next command.
  drain_in_endpoint(device);
  return {};
}

std::uint64_t query_write_size(UbootDevice& device) {
  auto reply =
      uboot_command(device, CMD_QUERY_CHUNK_SIZE, {}, std::nullopt, kQueryReplyLength, true);
  // A failed query does not stop the update; blocks of 512 bytes are used instead.
  if (!reply) return kDefaultWriteSize;
  return write_size_from_reply(*reply);
}

Status erase_range(UbootDevice& device, std::uint64_t image_length) {
  for (const auto& command : erase_plan(image_length)) {
    const auto offset = be_bytes(command.offset);
    // The reply bytes are not examined, but they come before the status wrapper on the same
    // endpoint and must be read to reach it.
    auto erased =
        uboot_command(device, command.opcode, offset, std::nullopt, kEraseReplyLength, true);
    if (!erased) return fail(erased.error());
  }
  return {};
}

// One flash block, in up to three attempts.
Status write_flash_block(UbootDevice& device, std::uint32_t offset,
                         std::span<const std::uint8_t> block, Clock& clock) {
  Status attempt = uboot_write_block(device, CMD_WRITE_FLASH, offset, block);
  for (int tries = 1; tries < kWriteAttempts && !attempt; ++tries) {
    clock.sleep_for(kRetryPause);
    // uboot_command gives the repeat a new tag, so a late status of the earlier attempt shows up
    // as a mismatch and is not taken for this one.
    attempt = uboot_write_block(device, CMD_WRITE_FLASH, offset, block);
  }
  if (!attempt) return fail("flash write @ " + hex_text(offset) + ": " + attempt.error());
  return {};
}

Status write_image(UbootDevice& device, std::span<const std::uint8_t> image,
                   const FlashProgressSink& progress, Clock& clock) {
  // The lower bound keeps the loop advancing even if write_chunk were 0.
  const std::uint64_t block_size = std::max(device.write_chunk, kMinWriteSize);
  for (std::uint64_t offset = 0; offset < image.size(); offset += block_size) {
    auto block = image.subspan(offset, std::min<std::uint64_t>(block_size, image.size() - offset));
    auto written = write_flash_block(device, static_cast<std::uint32_t>(offset), block, clock);
    if (!written) return written;
    // Includes the block just written: 1000 bytes in blocks of 512 report 51, then 100.
    const auto percent = (offset + block.size()) * 100 / image.size();
    report_progress(progress, FlashPercent{static_cast<unsigned>(percent)});
    clock.sleep_for(kBlockPause);
  }
  return {};
}

// Everything between opening the device and releasing it.
Status program_device(UbootDevice& device, std::span<const std::uint8_t> image,
                      const FlashProgressSink& progress, const FlashEnvironment& env) {
  report_progress(progress, FlashStage{contract::stage::preparing_loader});
  // A product string that cannot be read counts as empty, so no loader is sent then.
  const std::string product = read_product_string(device.handle.device()).value_or("");
  if (product.find(UBOOT_LOADER_MARKER) != std::string::npos) {
    if (auto loaded = run_loader(device, progress, env); !loaded) return loaded;
  }
  // Asked once a needed loader is running, so the size comes from the code that then receives the
  // blocks.
  device.write_chunk = query_write_size(device);

  report_progress(progress, FlashStage{contract::stage::erasing});
  if (auto erased = erase_range(device, image.size()); !erased) return erased;

  report_progress(progress, FlashStage{contract::stage::writing});
  if (auto written = write_image(device, image, progress, env.clock); !written) return written;

  report_progress(progress, FlashStage{contract::stage::resetting});
  reset_board(device);
  report_progress(progress, FlashDone{});
  return {};
}

}  // namespace

void reset_board(UbootDevice& device) {
  // The board restarts at once and may not answer.
  (void)uboot_command(device, CMD_RESET, kResetParameters, std::nullopt, 0, false);
}

Json flash_progress_payload(const FlashProgress& progress) {
  Json payload = Json::object();
  if (auto* stage = std::get_if<FlashStage>(&progress)) {
    payload["stage"] = std::string(stage->text);
  } else if (auto* percent = std::get_if<FlashPercent>(&progress)) {
    payload["percent"] = percent->percent;
  } else {
    // Taken by whatever is neither stage nor percent, so a new alternative of FlashProgress needs
    // its own branch above.
    payload["done"] = true;
  }
  return payload;
}

std::vector<EraseCommand> erase_plan(std::uint64_t image_length) {
  std::vector<EraseCommand> plan;
  // For 70000 bytes limit is 74095 and end is 73728: one block erase at 0, then sector erases at
  // 65536 and 69632. A length of 0 gives an empty plan.
  const std::uint64_t limit = image_length + (kSectorSize - 1);
  const std::uint64_t end = limit / kSectorSize * kSectorSize;
  for (std::uint64_t offset = 0; offset < end;) {
    const auto at = static_cast<std::uint32_t>(offset);
    if (offset % kBlockSize == 0 && limit - offset >= kBlockSize) {
      plan.push_back({CMD_ERASE_BLOCK, at});
      offset += kBlockSize;
    } else {
      plan.push_back({CMD_ERASE_SECTOR, at});
      offset += kSectorSize;
    }
  }
  return plan;
}

std::uint64_t write_size_from_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() < 4) return kDefaultWriteSize;
  const auto value = read_be<std::uint32_t>(reply);
  // The reply 00 00 10 00 gives 4096; 00 00 20 00 would mean 8192, which is out of range and gives
  // 512.
  if (value < kMinWriteSize || value > kMaxWriteSize) return kDefaultWriteSize;
  return value;
}

Status check_image_size(std::uint64_t size) {
  if (size <= kMaxImageSize) return {};
  return fail(contract::text::image_too_large(std::to_string(size)));
}

Status flash_via_uboot(std::span<const std::uint8_t> image, const FlashProgressSink& progress,
                       const FlashEnvironment& environment, const UsbTarget& target) {
  // Without this check an empty image would erase and write nothing, yet reset the board and
  // report done.
  if (image.empty()) return fail(contract::text::empty_image);
  if (auto sized = check_image_size(image.size()); !sized) return sized;
  report_progress(progress, FlashStage{contract::stage::entering_uboot});
  auto device = reach_uboot_device(environment, target);
  if (!device) return fail(device.error());
  Status result = program_device(*device, image, progress, environment);
  release_uboot_device(std::move(*device));
  return result;
}

Flasher make_flasher(std::shared_ptr<UsbApi> usb, std::span<const std::uint8_t> loader,
                     std::shared_ptr<Clock> clock) {
  // The lambda shares ownership of the backend and the clock, but loader is just a view: its bytes
  // must outlive every copy of the flasher.
  return [usb = std::move(usb), loader, clock = std::move(clock)](
             std::span<const std::uint8_t> image, const FlashProgressSink& progress,
             const UsbTarget& target) {
    return flash_via_uboot(image, progress, FlashEnvironment{*usb, *clock, loader}, target);
  };
}

}  // namespace veltra
