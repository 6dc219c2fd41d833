// `jlflash flash`: the application's firmware update pipeline (target, image, checks, flasher)
// for one board, or for every attached board at once.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "cli/context.hpp"
#include "cli/flash_display.hpp"
#include "cli/token_file.hpp"
#include "config/contract.hpp"
#include "firmware/crypto.hpp"
#include "firmware/decrypt.hpp"
#include "firmware/file_source.hpp"
#include "firmware/target.hpp"
#include "hid/board_query.hpp"
#include "platform/process.hpp"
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
      if (!token) return failure(ExitCode::Usage, token.error());
      if (token->warning) context.output.error(*token->warning);
      request.token = std::move(token->token);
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
Outcome<std::vector<UpdateTarget>> choose_targets(const Context& context,
                                                  const FirmwareUpdateRequest& request) {
  auto attached = list_attached_boards(*context.backends.uboot.usb);
  if (!attached) return failure(ExitCode::Device, attached.error());
  if (attached->empty()) return failure(ExitCode::NoBoard, "no board attached");
  if (!context.invocation.has("--all")) {
    auto target = choose_update_board(request.device, std::nullopt, *attached);
    if (!target) {
      const std::string hint =
          request.device ? "" : " (--device LOCATION), or flash all with --all";
      return failure(ExitCode::NoBoard, target.error() + hint);
    }
    return std::vector<UpdateTarget>{*target};
  }
  std::vector<UpdateTarget> targets;
  for (const AttachedBoard& board : *attached) {
    if (!board.location) {
      return failure(ExitCode::NoBoard,
                     "a board whose USB location cannot be told is attached: --all addresses "
                     "boards by location; name each board with --device instead");
    }
    auto target = choose_update_board(board.location, std::nullopt, *attached);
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
    // A file too large for any board's flash fails the image's checks, as one too large for
    // the board at hand does.
    const bool too_large = body.error().starts_with(contract::text::file_too_large_start);
    Failure failed{too_large ? ExitCode::Integrity : ExitCode::Download, body.error()};
    if (!reason.empty()) failed.details.push_back("reason: " + reason);
    return std::unexpected(std::move(failed));
  }
  // Decryption frees the body; a copy stays for the digest report.
  const ByteBuffer kept = request.nonce.empty() ? ByteBuffer() : *body;
  auto image = check_firmware_image(*body, request, context.update_options.key);
  if (!image) {
    Failure failed{ExitCode::Integrity, image.error()};
    if (image.error() == contract::text::digest_mismatch) {
      const auto actual = plain_image_digest(request.nonce.empty() ? *body : kept, request,
                                             context.update_options.key);
      failed.details.push_back("expected SHA-256: " +
                               std::string(trim_unicode_white_space(request.sha256)));
      failed.details.push_back("actual SHA-256:   " + actual.value_or("unknown"));
    }
    return std::unexpected(std::move(failed));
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

// What each board's update stage reaches the boards through: the flasher, the USB listing (to
// see where a board is) and the HID side, to ask a running board its version before and after.
// The HID side is asked by one board's worker at a time.
UpdateBoards update_boards(const Context& context) {
  UpdateBoards boards;
  boards.flasher = context.backends.uboot.flasher;
  boards.attached_boards = [usb = context.backends.uboot.usb] {
    return list_attached_boards(*usb);
  };
  boards.clock = context.backends.hid.clock ? context.backends.hid.clock : machine_clock();
  std::shared_ptr<HidApi> hid = context.backends.hid.api;
  if (hid && hid->init()) {
    boards.ask_board = [hid, clock = boards.clock, one_at_a_time = std::make_shared<std::mutex>()](
                           const std::string& location, const BoardQuestion& question) {
      std::lock_guard lock(*one_at_a_time);
      return ask_board_at(*hid, location, question, *clock);
    };
  }
  return boards;
}

std::string command_line(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words)
    line += (line.empty() ? "" : " ") + platform::shell_word(word);
  return line;
}

// `jlflash SUBCOMMAND --device LOCATION` with what this run was given for the boards, and for
// `flash` the image options, to copy as it is.
std::string repeat_command(const Context& context, std::string_view subcommand,
                           const std::string& location) {
  const Invocation& args = context.invocation;
  std::vector<std::string> words{"jlflash", std::string(subcommand), "--device", location};
  if (args.simulate) words.emplace_back("--simulate");
  if (subcommand == "flash") {
    for (std::string_view option : {"--file", "--url", "--token-file", "--sha256", "--nonce"}) {
      if (auto value = args.value(option)) {
        words.emplace_back(option);
        words.push_back(*value);
      }
    }
  }
  return command_line(words);
}

// Where the board is after its update, when that is worth saying, and how to bring it back.
std::vector<std::string> advice(const Context& context, const UpdateOutcome& outcome) {
  const std::string at = outcome.device ? " at USB " + *outcome.device : "";
  switch (outcome.board) {
    case BoardWhereabouts::Untouched:
      if (outcome.ok()) return {};
      return {"the board was not touched"};
    case BoardWhereabouts::Running:
      if (outcome.ok()) return {};
      return {"the board runs its firmware" + at + " (not changed)"};
    case BoardWhereabouts::UpdateMode:
      if (!outcome.device) return {"the board is in update mode"};
      return {"the board is in update mode" + at +
                  "; bring it back with: " + repeat_command(context, "reset", *outcome.device),
              "or flash it again with: " + repeat_command(context, "flash", *outcome.device)};
    case BoardWhereabouts::Gone:
      return {"no board is" + at + " now (unplugged, or still restarting): see jlflash list"};
    case BoardWhereabouts::Unknown:
      if (outcome.ok()) return {};
      return {"where the board is cannot be told: see jlflash list"};
  }
  return {};
}

// What an outcome means for the exit code: refused before the reboot request (the image does
// not fit the board), failed after it, written but not back, or done.
BoardResult judged(const Context& context, UpdateOutcome outcome) {
  ExitCode code = ExitCode::Ok;
  if (!outcome.ok()) {
    code = outcome.board == BoardWhereabouts::Untouched ? ExitCode::Integrity : ExitCode::Device;
  } else if (outcome.board == BoardWhereabouts::UpdateMode ||
             outcome.board == BoardWhereabouts::Gone) {
    code = ExitCode::NotBack;
  }
  std::vector<std::string> lines = advice(context, outcome);
  return {code, std::move(outcome), std::move(lines)};
}

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// The result of a board that the run ended for before its update began.
BoardResult untouched(const std::optional<std::string>& device,
                      const std::optional<UpdateTarget>& target, ExitCode code, std::string error,
                      std::optional<std::uint64_t> image_size, SteadyClock::time_point start) {
  UpdateOutcome outcome;
  outcome.error = std::move(error);
  outcome.device = device;
  if (target) outcome.flash_capacity = flash_capacity_of(target->board);
  outcome.image_size = image_size;
  outcome.board = BoardWhereabouts::Untouched;
  outcome.seconds = seconds_since(start);
  return {code, std::move(outcome), {}};
}

constexpr std::string_view kInterruptedText = "interrupted before the board was touched";

BoardResult flash_board(const Context& context, std::span<const std::uint8_t> image,
                        const UpdateTarget& target, std::size_t index, FlashDisplay& display,
                        const UpdateBoards& boards, SteadyClock::time_point start) {
  if (context.interrupts && context.interrupts->requested()) {
    return untouched(target.usb.location, target, ExitCode::Interrupted,
                     std::string(kInterruptedText), image.size(), start);
  }
  // The board is being written from the flasher's reboot request to its reset, and only then
  // does an interrupt wait for it: while the board is only asked its version, or waited for
  // after its reset, an interrupt ends the program at once.
  bool interrupted = false;
  UpdateBoards writing_boards = boards;
  writing_boards.flasher = [&context, &interrupted, flasher = boards.flasher](
                               std::span<const std::uint8_t> bytes,
                               const FlashProgressSink& progress, const UsbTarget& usb) -> Status {
    WritingScope writing(context.interrupts);
    if (!writing.active()) {
      interrupted = true;
      return fail(std::string(kInterruptedText));
    }
    return flasher(bytes, progress, usb);
  };
  UpdateReports reports;
  reports.flash = [&display, index](const FlashProgress& step) { display.progress(index, step); };
  UpdateOutcome outcome = update_board(image, target, reports, writing_boards);
  outcome.seconds = seconds_since(start);  // the whole run's, the image's download included
  if (interrupted) return {ExitCode::Interrupted, std::move(outcome), {}};
  return judged(context, std::move(outcome));
}

// One worker per board, each reporting its result when it ends; the results in the targets'
// order.
std::vector<BoardResult> flash_boards(const Context& context, std::span<const std::uint8_t> image,
                                      const std::vector<UpdateTarget>& targets,
                                      FlashDisplay& display, Results& sink,
                                      SteadyClock::time_point start) {
  const UpdateBoards boards = update_boards(context);
  std::vector<BoardResult> results(targets.size());
  auto work = [&](std::size_t i) {
    results[i] = flash_board(context, image, targets[i], i, display, boards, start);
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
  const auto written =
      std::ranges::count_if(results, [](const BoardResult& result) { return result.outcome.ok(); });
  const auto not_back = std::ranges::count(results, ExitCode::NotBack, &BoardResult::code);
  std::string text =
      "flashed " + std::to_string(written) + " of " + std::to_string(results.size()) + " boards";
  if (not_back > 0) text += "; " + std::to_string(not_back) + " did not come back";
  return text;
}

// A failed board on standard error: its error, then where it is and how to bring it back.
void report_board(Context& context, const std::optional<std::string>& location,
                  const BoardResult& result) {
  context.output.error(location.value_or("board") + ": " + result_text(result));
  for (const std::string& line : result.advice)
    context.output.error("  " + line);
}

// Waits (bounded) until what the run wrote so far has reached its streams, each written by a
// thread of its own: on a terminal, the lines that end the run on standard error then come
// after the last bars and results on standard output.
void written_so_far(Context& context) {
  context.output.wait_written(SteadyClock::now() + StreamWriter::kFinalWait);
}

}  // namespace

ExitCode run_flash(Context& context) {
  // No board's worker ever waits for a reader of the output.
  context.output.write_in_background();
  const auto start = SteadyClock::now();
  auto log = ResultLog::open(context.invocation.value("--log"));
  if (!log) return report_failure(context, ExitCode::Usage, log.error());
  auto request = read_request(context);
  if (!request) return report_failure(context, request.error().code, request.error().text);
  auto targets = choose_targets(context, *request);
  if (!targets) {
    // No board was chosen: the result names the one asked for, if any.
    const BoardResult refused = untouched(request->device, std::nullopt, targets.error().code,
                                          targets.error().text, std::nullopt, start);
    if (context.output.json())
      make_flash_display(context.output, {request->device})->result(0, refused);
    if (*log) (*log)->write(result_json(request->device, refused));
    return report_failure(context, targets.error().code, targets.error().text);
  }
  std::vector<std::optional<std::string>> locations;
  for (const UpdateTarget& target : *targets)
    locations.push_back(target.usb.location);
  auto display = make_flash_display(context.output, locations);
  Results results(*display, log->get(), locations);
  // The notice that the writing goes on is queued like every other line: it never waits for a
  // reader either.
  const bool above_bars = display->draws_over_lines() && context.error_is_terminal;
  std::optional<NoticeRoute> notices;
  notices.emplace(context.interrupts, [&display, &context, above_bars](std::string_view text) {
    if (above_bars) {
      display->notice("jlflash: " + std::string(text));
    } else {
      context.output.error(text);
    }
  });

  auto image = prepare_image(context, *request, *display);
  if (!image) {
    for (std::size_t i = 0; i < targets->size(); ++i) {
      results.report(i, untouched(locations[i], (*targets)[i], image.error().code,
                                  image.error().text, std::nullopt, start));
    }
    notices.reset();
    display.reset();
    written_so_far(context);
    report_failure(context, image.error().code, image.error().text);
    for (const std::string& detail : image.error().details)
      context.output.error("  " + detail);
    return image.error().code;
  }
  display->image_ready(image->size(), !request->sha256.empty());
  const auto outcomes = flash_boards(context, *image, *targets, *display, results, start);
  notices.reset();
  display.reset();  // the last redraw of the bars comes before the summary
  if (targets->size() > 1 && !context.output.json()) context.output.line(summary(outcomes));
  written_so_far(context);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].code != ExitCode::Ok) report_board(context, locations[i], outcomes[i]);
  }
  return overall_code(outcomes);
}

}  // namespace veltra::cli
