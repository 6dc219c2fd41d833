// `jlflash flash`: the application's firmware update pipeline (target, image, checks, flasher)
// for one board, or for every attached board at once.
#include <algorithm>
#include <fstream>
#include <thread>

#include "cli/context.hpp"
#include "cli/flash_display.hpp"
#include "firmware/crypto.hpp"
#include "firmware/decrypt.hpp"
#include "firmware/target.hpp"
#include "uboot/attached.hpp"

namespace veltra::cli {

namespace {

constexpr std::string_view kTokenVariable = "JLFLASH_TOKEN";

struct Failure {
  ExitCode code;
  std::string text;
  // Lines that explain the text, printed under it on standard error.
  std::vector<std::string> details = {};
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

// The request as the command line gives it (the parser has checked every value and that
// exactly one of --file and --url is there).
Outcome<FirmwareUpdateRequest> read_request(const Context& context) {
  const Invocation& args = context.invocation;
  FirmwareUpdateRequest request;
  if (const auto file = args.value("--file")) {
    request.file_path = *file;
  } else {
    request.url = args.value("--url").value_or("");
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

// The SHA-256 of the plain image, for a digest that did not match: of the body itself, or of
// what it decrypts to. nullopt when it cannot be had.
std::optional<std::string> plain_image_digest(std::span<const std::uint8_t> body,
                                              const FirmwareUpdateRequest& request,
                                              const std::optional<FirmwareKey>& key) {
  if (request.nonce.empty()) return to_hex(sha256(body));
  auto nonce = parse_nonce(request.nonce);
  if (!key || !nonce || body.size() < kGcmTagSize) return std::nullopt;
  const auto ciphertext = body.first(body.size() - kGcmTagSize);
  ByteBuffer plain(ciphertext.size());
  Sha256 digest;
  if (!aes256_gcm_open(*key, *nonce, ciphertext, body.last<kGcmTagSize>(), plain, &digest)) {
    return std::nullopt;
  }
  return to_hex(digest.finish());
}

// The image, fetched and checked once for every board. A digest that does not match is shown
// beside the one the image has.
Outcome<ByteBuffer> prepare_image(const Context& context, const FirmwareUpdateRequest& request,
                                  FlashDisplay& display) {
  UpdateReports reports;
  reports.download = [&display](std::uint64_t received, std::optional<std::uint64_t> total) {
    display.download(received, total);
  };
  // Why a download failed, in the HTTP client's words, under the error text.
  std::string reason;
  FetchOptions fetch = context.update_options.fetch;
  fetch.failure_detail = [&reason](const std::string& detail) { reason = detail; };
  auto body = fetch_firmware_image(reports, request, fetch);
  if (!body) {
    Failure failed{ExitCode::Download, body.error()};
    if (!reason.empty()) failed.details.push_back("reason: " + reason);
    return std::unexpected(std::move(failed));
  }
  // Decryption frees the body; a copy stays for the digest report.
  const ByteBuffer kept = request.nonce.empty() ? ByteBuffer() : *body;
  auto image = check_firmware_image(*body, request, context.update_options.key);
  if (!image) {
    Failure failed{ExitCode::Integrity, image.error()};
    if (image.error() == kDigestMismatchText) {
      const auto actual = plain_image_digest(request.nonce.empty() ? *body : kept, request,
                                             context.update_options.key);
      failed.details.push_back("expected SHA-256: " +
                               std::string(trim_unicode_white_space(request.sha256)));
      failed.details.push_back("actual SHA-256:   " + actual.value_or("unknown"));
    }
    return std::unexpected(std::move(failed));
  }
  if (auto sized = check_image_size(image->size()); !sized) {
    return failure(ExitCode::Integrity, sized.error());
  }
  return std::move(*image);
}

// Where each board's result goes as soon as it is known: the display, and with --log the file
// (one JSON line per board, appended and flushed at once, whatever becomes of stdout).
class Results {
 public:
  Results(FlashDisplay& display, ResultLog* log, std::vector<std::optional<std::string>> boards)
      : display_(display), log_(log), boards_(std::move(boards)) {}

  void report(std::size_t board, const BoardResult& result) {
    display_.result(board, result);
    if (log_) log_->write(result_json(boards_[board], result));
  }

 private:
  FlashDisplay& display_;
  ResultLog* log_;
  const std::vector<std::optional<std::string>> boards_;
};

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

// One worker per board, each reporting its result when it ends; the results in the targets'
// order.
std::vector<BoardResult> flash_boards(const Context& context, std::span<const std::uint8_t> image,
                                      const std::vector<UsbTarget>& targets, FlashDisplay& display,
                                      Results& sink) {
  std::vector<BoardResult> results(targets.size());
  auto work = [&](std::size_t i) {
    results[i] = flash_board(context, image, targets[i], i, display);
    sink.report(i, results[i]);
  };
  if (targets.size() == 1) {
    work(0);
  } else {
    std::vector<std::jthread> workers;
    workers.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i)
      workers.emplace_back(work, i);
  }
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

}  // namespace

ExitCode run_flash(Context& context) {
  auto log = ResultLog::open(context.invocation.value("--log"));
  if (!log) return report_failure(context, ExitCode::Usage, log.error());
  auto request = read_request(context);
  if (!request) return report_failure(context, request.error().code, request.error().text);
  auto targets = choose_targets(context, *request);
  if (!targets) {
    // No board was chosen: the result names the one asked for, if any.
    const BoardResult refused{targets.error().code, targets.error().text};
    if (context.output.json())
      make_flash_display(context.output, {request->device})->result(0, refused);
    if (*log) (*log)->write(result_json(request->device, refused));
    return report_failure(context, targets.error().code, targets.error().text);
  }
  std::vector<std::optional<std::string>> locations;
  for (const UsbTarget& target : *targets)
    locations.push_back(target.location);
  auto display = make_flash_display(context.output, locations);
  Results results(*display, log->get(), locations);
  std::optional<NoticeRoute> notices;
  if (display->draws_over_lines() && context.error_is_terminal) {
    notices.emplace(context.interrupts, [&display](std::string_view text) {
      display->notice("jlflash: " + std::string(text));
    });
  }

  auto image = prepare_image(context, *request, *display);
  if (!image) {
    for (std::size_t i = 0; i < targets->size(); ++i)
      results.report(i, BoardResult{image.error().code, image.error().text});
    notices.reset();
    display.reset();
    report_failure(context, image.error().code, image.error().text);
    for (const std::string& detail : image.error().details)
      context.output.error("  " + detail);
    return image.error().code;
  }
  display->image_ready(image->size(), !request->sha256.empty());
  const auto outcomes = flash_boards(context, *image, *targets, *display, results);
  notices.reset();
  display.reset();  // the last redraw of the bars comes before the summary
  if (targets->size() > 1 && !context.output.json()) context.output.line(summary(outcomes));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].code == ExitCode::Ok) continue;
    context.output.error(locations[i].value_or("board") + ": " + outcomes[i].error);
  }
  return overall_code(outcomes);
}

}  // namespace veltra::cli
