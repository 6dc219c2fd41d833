// `jlflash flash`: the application's firmware update pipeline (target, image, checks, flasher)
// for one board, or for every attached board at once.
#include <algorithm>
#include <fstream>
#include <thread>

#include "cli/context.hpp"
#include "cli/flash_display.hpp"
#include "firmware/target.hpp"
#include "uboot/attached.hpp"

namespace veltra::cli {

namespace {

constexpr std::string_view kTokenVariable = "JLFLASH_TOKEN";

struct Failure {
  ExitCode code;
  std::string text;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

std::unexpected<Failure> failure(ExitCode code, std::string text) {
  return std::unexpected(Failure{code, std::move(text)});
}

// The token file's first line, without its line end.
Outcome<std::string> read_token_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return failure(ExitCode::Usage, "cannot read the token file " + path);
  std::string token;
  std::getline(file, token);
  if (!token.empty() && token.back() == '\r') token.pop_back();
  return token;
}

Outcome<FirmwareUpdateRequest> read_request(const Context& context) {
  const Invocation& args = context.invocation;
  FirmwareUpdateRequest request;
  const auto file = args.value("--file");
  const auto url = args.value("--url");
  if (file.has_value() == url.has_value()) {
    return failure(ExitCode::Usage, "give the image with exactly one of --file and --url");
  }
  if (args.has("--device") && args.has("--all")) {
    return failure(ExitCode::Usage, "--device and --all exclude each other");
  }
  if (file) {
    if (args.has("--token-file")) return failure(ExitCode::Usage, "--token-file goes with --url");
    request.file_path = *file;
  } else {
    request.url = *url;
    if (auto path = args.value("--token-file")) {
      auto token = read_token_file(*path);
      if (!token) return std::unexpected(token.error());
      request.token = std::move(*token);
    } else if (context.variable) {
      request.token = context.variable(kTokenVariable).value_or("");
    }
  }
  request.sha256 = args.value("--sha256").value_or("");
  request.nonce = args.value("--nonce").value_or("");
  request.device = args.value("--device");
  return request;
}

// The boards to write, each by its location, chosen before the image is fetched. With no board
// attached at all the app would wait for whichever board shows up in update mode; a script
// names its boards, so this refuses instead.
Outcome<std::vector<UsbTarget>> choose_targets(const Context& context,
                                               const FirmwareUpdateRequest& request) {
  auto attached = list_attached_boards(*context.backends.uboot.usb);
  if (!attached) return failure(ExitCode::Device, attached.error());
  if (attached->empty()) return failure(ExitCode::NoBoard, "no board attached");
  if (!context.invocation.has("--all")) {
    auto target = choose_update_target(request.device, std::nullopt, *attached);
    if (!target) {
      const std::string hint =
          request.device ? "" : " (--device LOCATION), or flash all with --all";
      return failure(ExitCode::NoBoard, target.error() + hint);
    }
    return std::vector<UsbTarget>{*target};
  }
  std::vector<UsbTarget> targets;
  for (const AttachedBoard& board : *attached) {
    if (!board.location) {
      return failure(ExitCode::NoBoard,
                     "a board whose USB location cannot be told is attached: --all addresses "
                     "boards by location; name each board with --device instead");
    }
    auto target = choose_update_target(board.location, std::nullopt, *attached);
    if (!target) return failure(ExitCode::NoBoard, target.error());
    targets.push_back(*target);
  }
  return targets;
}

// The image, fetched and checked once for every board.
Outcome<ByteBuffer> prepare_image(const Context& context, const FirmwareUpdateRequest& request,
                                  FlashDisplay& display) {
  UpdateReports reports;
  reports.download = [&display](std::uint64_t received, std::optional<std::uint64_t> total) {
    display.download(received, total);
  };
  auto body = fetch_firmware_image(reports, request, context.update_options.fetch);
  if (!body) return failure(ExitCode::Download, body.error());
  auto image = check_firmware_image(*body, request, context.update_options.key);
  if (!image) return failure(ExitCode::Integrity, image.error());
  if (auto sized = check_image_size(image->size()); !sized) {
    return failure(ExitCode::Integrity, sized.error());
  }
  return std::move(*image);
}

BoardResult flash_board(const Context& context, std::span<const std::uint8_t> image,
                        const UsbTarget& target, std::size_t index, FlashDisplay& display) {
  WritingScope writing(context.interrupts);
  if (!writing.active()) {
    return {ExitCode::Interrupted, "interrupted before the board was touched"};
  }
  auto flashed = context.backends.uboot.flasher(
      image, [&display, index](const FlashProgress& step) { display.progress(index, step); },
      target);
  if (!flashed) return {ExitCode::Device, flashed.error()};
  return {};
}

// One worker per board; the results in the targets' order.
std::vector<BoardResult> flash_boards(const Context& context, std::span<const std::uint8_t> image,
                                      const std::vector<UsbTarget>& targets,
                                      FlashDisplay& display) {
  std::vector<BoardResult> results(targets.size());
  if (targets.size() == 1) {
    results[0] = flash_board(context, image, targets[0], 0, display);
  } else {
    std::vector<std::jthread> workers;
    workers.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      workers.emplace_back(
          [&, i] { results[i] = flash_board(context, image, targets[i], i, display); });
    }
  }
  for (std::size_t i = 0; i < targets.size(); ++i)
    display.result(i, results[i]);
  return results;
}

// All well: 0; all failed alike: that failure's code; a mixture with successes: partial.
ExitCode overall_code(const std::vector<BoardResult>& results) {
  const auto ok = std::ranges::count(results, ExitCode::Ok, &BoardResult::code);
  if (ok == static_cast<std::ptrdiff_t>(results.size())) return ExitCode::Ok;
  if (ok > 0) return ExitCode::Partial;
  return std::ranges::find_if(results, [](const BoardResult& r) { return r.code != ExitCode::Ok; })
      ->code;
}

std::string summary(const std::vector<BoardResult>& results) {
  const auto ok = std::ranges::count(results, ExitCode::Ok, &BoardResult::code);
  return "flashed " + std::to_string(ok) + " of " + std::to_string(results.size()) + " boards";
}

ExitCode fail_every_board(FlashDisplay& display, std::size_t boards, const Failure& failed) {
  for (std::size_t i = 0; i < boards; ++i)
    display.result(i, BoardResult{failed.code, failed.text});
  return failed.code;
}

}  // namespace

ExitCode run_flash(Context& context) {
  auto request = read_request(context);
  if (!request) return report_failure(context, request.error().code, request.error().text);
  auto targets = choose_targets(context, *request);
  if (!targets) {
    // No board was chosen: the result names the one asked for, if any.
    if (context.output.json()) {
      make_flash_display(context.output, {request->device})
          ->result(0, BoardResult{targets.error().code, targets.error().text});
    }
    return report_failure(context, targets.error().code, targets.error().text);
  }
  std::vector<std::optional<std::string>> locations;
  for (const UsbTarget& target : *targets)
    locations.push_back(target.location);
  auto display = make_flash_display(context.output, locations);

  auto image = prepare_image(context, *request, *display);
  if (!image) {
    const ExitCode code = fail_every_board(*display, targets->size(), image.error());
    display.reset();
    return report_failure(context, code, image.error().text);
  }
  display->image_ready(image->size());
  const auto results = flash_boards(context, *image, *targets, *display);
  display.reset();  // the last redraw of the bars comes before the summary
  if (targets->size() > 1 && !context.output.json()) context.output.line(summary(results));
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].code == ExitCode::Ok) continue;
    context.output.error(locations[i].value_or("board") + ": " + results[i].error);
  }
  return overall_code(results);
}

}  // namespace veltra::cli
