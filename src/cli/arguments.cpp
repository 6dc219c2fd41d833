/*
 * Keeps jlflash's command line in two tables, common options and subcommands, from which the
 * parser, the help texts and the manual page are all derived. parse_arguments builds a CLI11
 * application from the tables, lets it collect the values, and turns the outcome into an
 * Invocation or a refusal in this tool's words. Rules between options and the scenario file are
 * checked after that, and not at all when help or the version is asked for. The tables are static,
 * so pointers and string views into them stay valid after a call returns.
 */
#include "cli/arguments.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <filesystem>

#include "cli/exit_codes.hpp"
#include "config/app.hpp"
#include "core/bridge_path.hpp"
#include "core/usb_location.hpp"
#include "firmware/decrypt.hpp"
#include "net/http_url.hpp"

namespace veltra::cli {

namespace {

// Shared by the subcommands that work on a chosen board, so that the wording and the check are the
// same in each. The table below holds copies of it.
const OptionSpec kDevice{
    "--device", "",
    "LOCATION", "the board at this USB location (as `jlflash list` shows it, e.g. 1-4.2)",
    false,      ValueCheck::Location};

}  // namespace

// An entry with an empty value name, the third field, becomes a flag; one with a name such as PATH
// becomes an option that takes a value. bind and parse both decide by that field alone.
const std::vector<OptionSpec>& common_options() {
  static const std::vector<OptionSpec> options{
      {"--simulate", "", "",
       "use the simulated boards (scenario file in VELTRA_SIM_SCENARIO) instead of the hardware"},
      {"--json", "", "", "machine-readable output: one JSON object per line on stdout"},
      {"--quiet", "", "", "print only results and errors: no progress, stages or notices"},
      {"--verbose", "", "", "also print the libraries' diagnostic lines on stderr"},
      {"--help", "-h", "", "show the help of jlflash or of the subcommand"},
      {"--version", "", "", "show the version"},
  };
  return options;
}

// After its options an entry may give pairs that exclude each other, then a list of which at least
// one is needed. For flash, the pair --file and --url together with the same two names in the list
// means exactly one of them. A new option added here appears in the parser, the help and the
// manual page without further code.
const std::vector<SubcommandSpec>& subcommands() {
  static const std::vector<SubcommandSpec> specs{
      {"list",
       "[--versions] [--json]",
       "list the boards running their firmware and the boards in update mode",
       "Running boards are listed from their HID interface (location, vendor and product id,\n"
       "product, manufacturer, serial number); boards in update mode from USB (location, ids,\n"
       "product string). No board is opened for writing, except with --versions: each running\n"
       "board is then opened briefly, one after the other, and asked its firmware version.",
       {{"--versions", "", "",
         "connect to each running board briefly and show its firmware version"}}},
      {"flash",
       "(--file PATH | --url URL [--token-file FILE]) [--sha256 HEX] [--nonce HEX]\n"
       "      [--device LOCATION | --all] [--log FILE] [--json]",
       "write a firmware image into one board, or into every attached board",
       "The board is chosen before anything else: the one named by --device; else the only\n"
       "board attached; several boards without --device or --all are refused. Then the image is\n"
       "downloaded or read, decrypted (with --nonce) and checked against --sha256; an image that\n"
       "fails is never sent to any board, nor one that is empty or larger than the board's flash.\n"
       "Each board is asked its version, rebooted into update mode, given the loader when it\n"
       "asks for it, erased, written and reset, then waited for (at most 20 s) until it runs its\n"
       "firmware again and answers its new version. Each result says where the board is, and\n"
       "for a board left in update mode the command lines that bring it back. --all writes every\n"
       "attached board at once, one worker per board, each addressed by its USB location.\n"
       "The bearer token for the download is read from --token-file (the first line of a\n"
       "regular file of at most 4096 bytes, which other users should not be able to read) or\n"
       "from the environment variable JLFLASH_TOKEN, never from the command line. A token, or\n"
       "a password in the URL, goes over https only, or over http to a loopback address.\n"
       "An interrupt, terminate request or hangup while a board is being written lets that board\n"
       "finish (the first one says so); a second one ends at once and may leave the board\n"
       "without a firmware. Output that can no longer be written (a reader that went away, a\n"
       "closed terminal) never stops a write; --log keeps every board's result line.",
       {{"--file", "", "PATH", "the image file", false, ValueCheck::ExistingFile},
        {"--url", "", "URL", "download the image from this http(s) URL", false,
         ValueCheck::HttpUrl},
        {"--token-file", "", "FILE", "read the download's bearer token from this file", false,
         ValueCheck::ExistingFile},
        {"--sha256", "", "HEX",
         "SHA-256 of the plain image (64 hex digits); checked before any board is touched", false,
         ValueCheck::Sha256},
        {"--nonce", "", "HEX", "12-byte AES-GCM nonce of an encrypted image (24 hex digits)", false,
         ValueCheck::Nonce},
        kDevice,
        {"--all", "", "", "flash every attached board in parallel"},
        {"--log", "", "FILE",
         "append each board's JSON result line to FILE, whatever becomes of standard output", false,
         ValueCheck::LogFile}},
       {{"--file", "--url"}, {"--token-file", "--file"}, {"--device", "--all"}},
       {"--file", "--url"}},
      {"reboot",
       "[--device LOCATION]",
       "ask a running board to reboot into update mode",
       "Without --device the only running board is asked; when several are running, none is,\n"
       "and their locations are named.",
       {kDevice}},
      {"reset",
       "[--device LOCATION]",
       "bring a board in update mode back to its firmware",
       "Sends the reset that ends an update to the board in update mode at LOCATION; without\n"
       "--device to the only board in update mode (when several are, none is, and their\n"
       "locations are named).",
       {kDevice}},
      {"diagnose",
       "",
       "print the USB diagnostic report",
       "Every attached device in the boards' vendor range: its location and serial number, "
       "whether\n"
       "it opens, per interface its class, endpoints and whether it can be claimed, and a verdict\n"
       "in plain words. With --json one object per device.",
       {}},
      {"console",
       "[--device LOCATION] [-c CMD ...] [--timeout S]",
       "send text commands to a running board and print its answers",
       "Each -c command is sent in turn and its answer printed (with --json as\n"
       "{\"command\", \"answer\"}); an answer ends after a short quiet spell, or after S seconds\n"
       "(default 2) when none comes. Without -c, lines read from standard input are sent one by\n"
       "one and everything the board says is printed: an interactive console on a terminal.",
       {kDevice,
        {"-c", "--command", "CMD", "send this command (repeatable)", true},
        {"--timeout", "", "S", "seconds to wait for an answer (default 2; fractions allowed)",
         false, ValueCheck::PositiveSeconds}}},
      {"telemetry",
       "[--device LOCATION] [--csv] [--duration S]",
       "stream a running board's telemetry samples",
       "Two samples a second, as JSON lines or as CSV with a header row (the time of each sample\n"
       "first, in UTC), until S seconds have passed or the command is interrupted.",
       {kDevice,
        {"--csv", "", "", "CSV with a header row instead of JSON lines"},
        {"--duration", "", "S",
         "stop after S seconds (fractions allowed; 0 or none: until interrupted)", false,
         ValueCheck::Seconds}},
       {{"--csv", "--json"}}},
  };
  return specs;
}

// An empty name, which stands for no subcommand, matches no entry and gives null, so callers must
// be ready for that.
const SubcommandSpec* find_subcommand(std::string_view name) {
  const auto& specs = subcommands();
  auto it = std::ranges::find(specs, name, &SubcommandSpec::name);
  return it == specs.end() ? nullptr : &*it;
}

// Looks in both containers, since a flag is kept in flags and an option with a value in values.
// Ask by the main name of the table, never by the alias: -h is found as "--help", and --command as
// "-c".
bool Invocation::has(std::string_view option) const {
  return values.contains(option) || std::ranges::find(flags, option) != flags.end();
}

// Gives the first value only; for a repeatable option use all, which keeps every value.
std::optional<std::string> Invocation::value(std::string_view option) const {
  auto it = values.find(option);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> Invocation::all(std::string_view option) const {
  auto it = values.find(option);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

namespace {

// A number of seconds as the parser accepts it; nullopt for anything else.
std::optional<double> parse_seconds(std::string_view text) {
  double value = 0;
  // from_chars ignores the locale and skips no leading space, and the whole text must be used up:
  // "2.5" gives 2.5, while "2s", " 2" and an empty text are refused. It also reads "inf" and
  // "nan", which is why the value is tested for being finite.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Up to about three years, which any clock of the program can count.
  if (!std::isfinite(value) || value < 0 || value > 1e8) return std::nullopt;
  return value;
}

}  // namespace

// An absent option and a text that is no number both give nullopt. For options checked as seconds
// the parser has already refused the second case, so there nullopt means that the option was not
// given.
std::optional<double> Invocation::seconds(std::string_view option) const {
  const auto text = value(option);
  if (!text) return std::nullopt;
  return parse_seconds(*text);
}

namespace {

bool is_hex_text(std::string_view text, std::size_t digits) {
  return text.size() == digits && std::ranges::all_of(text, [](char c) {
           // The cast matters: isxdigit is undefined for negative values, which a plain char can
           // have for bytes above 0x7f.
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

std::string in_quotes(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// What is wrong with `value` for the check; empty when it passes. The text follows
// "option '--name' ".
std::string check_value(ValueCheck check, const std::string& value) {
  namespace fs = std::filesystem;
  // With an error code the file queries do not throw. One that fails answers false, so the user
  // gets a refusal about the path instead of an exception.
  std::error_code error;
  switch (check) {
    // bind attaches no validator for this kind, so plain text is taken as it is.
    case ValueCheck::Text:
      return {};
    case ValueCheck::Location:
      if (is_usb_location(value)) return {};
      return "takes a USB location such as 1-4.2 (as `jlflash list` shows it), not " +
             in_quotes(value);
    case ValueCheck::ExistingFile:
      // Only a regular file will do. A folder exists but is none, and gets the first message; a
      // path that leads nowhere gets the second.
      if (fs::is_regular_file(file_path(value), error)) return {};
      if (fs::exists(file_path(value), error)) return "names no file: " + value;
      return "names a file that does not exist: " + value;
    case ValueCheck::LogFile: {
      const fs::path path = file_path(value);
      // The log is appended to and may not exist yet, so only its folder has to. For
      // "results.jsonl" the parent path is empty, and the current folder is checked in its place.
      if (value.empty() || fs::is_directory(path, error)) return "names a folder, not a file";
      const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
      if (fs::is_directory(folder, error)) return {};
      return "names a file in a folder that does not exist: " + value;
    }
    case ValueCheck::HttpUrl: {
      // The white space is trimmed for the check alone: the Invocation keeps the value as it was
      // typed. The same holds for the digest and the nonce.
      auto url = parse_http_url(trim_unicode_white_space(value));
      if (url) return {};
      if (url.error() == UrlError::UnsupportedScheme) {
        return "takes http:// and https:// URLs only, not " +
               in_quotes(url_scheme(value).value_or("") + ":");
      }
      return "takes an http:// or https:// URL, not " + in_quotes(value);
    }
    case ValueCheck::Sha256:
      if (is_hex_text(trim_unicode_white_space(value), 64)) return {};
      return "takes 64 hexadecimal digits (the SHA-256 of the plain image), not " +
             in_quotes(value);
    case ValueCheck::Nonce:
      if (is_hex_text(trim_unicode_white_space(value), 24)) return {};
      return "takes 24 hexadecimal digits (the 12-byte nonce), not " + in_quotes(value);
    case ValueCheck::Seconds:
      if (parse_seconds(value)) return {};
      return "takes a number of seconds, 0 or more, not " + in_quotes(value);
    case ValueCheck::PositiveSeconds:
      // Zero passes the check for --duration, where it means until interrupted, but not the one
      // for --timeout.
      if (auto seconds = parse_seconds(value); seconds && *seconds > 0) return {};
      return "takes a number of seconds above 0, not " + in_quotes(value);
  }
  return {};
}

std::string option_text(std::string_view name) {
  return "option " + in_quotes(name);
}

// CLI11 names an option in its messages by one of its spellings, with or without dashes.
std::vector<std::string> spellings(const OptionSpec& spec) {
  std::vector<std::string> names;
  for (std::string_view name : {spec.name, spec.alias}) {
    if (name.empty()) continue;
    names.emplace_back(name);
    // "--file" gives "--file" and "file". A name of dashes alone would make find_first_not_of
    // return npos and substr throw, so every name in the tables needs another character.
    const auto dashes = name.find_first_not_of('-');
    names.emplace_back(name.substr(dashes));
  }
  return names;
}

// One option as CLI11 holds it, with the values it collects.
struct BoundOption {
  // Points into the static tables, so it outlives the parser.
  const OptionSpec* spec = nullptr;
  // Owned by the CLI11 application or subcommand it was added to.
  CLI::Option* option = nullptr;
  std::vector<std::string> values;
};

// The subcommands and options of the table as a CLI11 application. Common options belong to
// the top level; the subcommands let what they do not know fall through to it, so common
// options may come before or after the subcommand. Unknown arguments are kept, not refused by
// CLI11, so that they are named in this tool's own words.
class CommandLine {
 public:
  CommandLine() {
    // Removes CLI11's own help flag, so that --help can be bound as an ordinary flag from the
    // table. It must come before the subcommands are added, because they take over their parent's
    // help flag when they are created.
    app_.set_help_flag();
    app_.allow_extras();
    // Subcommands copy this setting when they are created, so it also has to precede them. With
    // it, the --json of "jlflash list --json" reaches the top level.
    app_.fallthrough();
    // No subcommand is allowed at this point, since "jlflash --help" has none. The Invocation then
    // carries an empty command.
    app_.require_subcommand(0, 1);
    for (const OptionSpec& spec : common_options())
      bind(app_, spec);
    for (const SubcommandSpec& command : subcommands()) {
      CLI::App* sub = app_.add_subcommand(std::string(command.name));
      sub->allow_extras();
      for (const OptionSpec& spec : command.options)
        bind(*sub, spec);
    }
  }

  Result<Invocation> parse(std::span<const std::string> args) {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
      // Validators run inside this call, so a bad value is refused even when --help stands beside
      // it.
      app_.parse(reversed);
    } catch (const CLI::ParseError& error) {
      return fail(explain(error));
    }
    Invocation invocation;
    if (!app_.get_subcommands().empty()) invocation.command = app_.get_subcommands()[0]->get_name();
    // Comes before anything is collected: an argument nobody took makes the whole line fail,
    // whatever else was asked for.
    if (auto extra = first_extra(invocation.command)) return fail(*extra);
    for (BoundOption& bound : bound_) {
      // Options that were not given are left out of both containers; has relies on that to tell
      // given from absent.
      if (bound.option->count() == 0) continue;
      const std::string name(bound.spec->name);
      if (bound.spec->value_name.empty()) {
        invocation.flags.push_back(name);
      } else {
        invocation.values[name] = bound.values;
      }
    }
    // The six fields below are read through has, so both containers must be complete by now.
    invocation.help = invocation.has("--help");
    invocation.version = invocation.has("--version");
    invocation.simulate = invocation.has("--simulate");
    invocation.json = invocation.has("--json");
    invocation.quiet = invocation.has("--quiet");
    invocation.verbose = invocation.has("--verbose");
    return invocation;
  }

 private:
  void bind(CLI::App& app, const OptionSpec& spec) {
    BoundOption& bound = bound_.emplace_back();
    bound.spec = &spec;
    std::string names(spec.name);
    // CLI11 takes the spellings as one list with commas, such as "--help,-h".
    if (!spec.alias.empty()) names += "," + std::string(spec.alias);
    // A second --file makes CLI11 throw, which explain words as "given twice"; a repeatable option
    // such as -c keeps each value.
    const auto policy =
        spec.repeatable ? CLI::MultiOptionPolicy::TakeAll : CLI::MultiOptionPolicy::Throw;
    if (spec.value_name.empty()) {
      // Refuses a value attached to a flag, as in --json=false, which CLI11 would otherwise
      // accept. explain turns that refusal into "takes no value".
      bound.option = app.add_flag(names)->disable_flag_override();
    } else {
      // The values go into a vector, which by itself would let one option swallow several words.
      // Limited to one value each time, "-c version status" takes "version" and leaves "status" to
      // be reported as unexpected.
      bound.option = app.add_option(names, bound.values)
                         ->type_name(std::string(spec.value_name))
                         ->expected(1)
                         ->allow_extra_args(false);
      if (spec.check != ValueCheck::Text) {
        // By CLI11's convention an empty text means that the value passes, and any other text
        // becomes the message of a ValidationError.
        bound.option->check(CLI::Validator(
            [check = spec.check](std::string& value) { return check_value(check, value); }, ""));
      }
    }
    bound.option->multi_option_policy(policy);
  }

  // Finds the option a CLI11 message starts with and leaves the remainder in rest. "--sha256:
  // takes 64" matches a name of 8 characters; what follows the colon is " takes 64", and the
  // leading space is removed at the end. With no match the result is null and rest stays as it
  // was.
  const OptionSpec* option_named_in(std::string_view message, std::string& rest) const {
    const OptionSpec* found = nullptr;
    std::size_t longest = 0;
    for (const BoundOption& bound : bound_) {
      for (const std::string& name : spellings(*bound.spec)) {
        // The separator after the name keeps "--version" from matching a message about
        // "--versions".
        const bool named = message.starts_with(name) && message.size() > name.size() &&
                           (message[name.size()] == ':' || message[name.size()] == ' ');
        // --device is bound once for each subcommand that has it. Equal lengths do not replace the
        // first match, which serves as well because the specs are the same.
        if (named && name.size() > longest) {
          longest = name.size();
          found = bound.spec;
          rest = std::string(message.substr(name.size() + 1));
        }
      }
    }
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    return found;
  }

  // CLI11's refusal in this tool's words.
  std::string explain(const CLI::ParseError& error) const {
    const std::string message = error.what();
    std::string rest;
    const OptionSpec* spec = option_named_in(message, rest);
    // A message that names no known option is passed on in CLI11's words, with the hint added.
    if (!spec) return message + help_hint();
    const std::string name = option_text(spec->name);
    // Must come before the searches below: this text can contain the user's own value, and a file
    // called missing.bin would otherwise be reported as an option without a value.
    if (dynamic_cast<const CLI::ValidationError*>(&error)) return name + " " + rest + help_hint();
    // This and the next two tests recognise CLI11's wording. Should a message read differently,
    // the last line still names the option and quotes the rest.
    if (message.find("missing") != std::string::npos) {
      return name + " needs a value (" + std::string(spec->value_name) + ")" + help_hint();
    }
    if (message.find("At Most") != std::string::npos) return name + " given twice" + help_hint();
    if (message.find("flag override") != std::string::npos) {
      return name + " takes no value" + help_hint();
    }
    return name + ": " + rest + help_hint();
  }

  // The first argument nobody took, named; nullopt when all were taken.
  std::optional<std::string> first_extra(const std::string& command) const {
    // Leftovers are kept per application, so those of the chosen subcommand are added after those
    // of the top level. The first in that order is the one reported.
    std::vector<std::string> extras = app_.remaining();
    for (const CLI::App* sub : app_.get_subcommands()) {
      const auto more = sub->remaining();
      extras.insert(extras.end(), more.begin(), more.end());
    }
    if (extras.empty()) return std::nullopt;
    const std::string& extra = extras.front();
    // A single "-" counts as a plain argument, not as an option.
    if (extra.starts_with('-') && extra != "-") {
      // Only the part before the equals sign is named: "--tokn=abc" is reported as '--tokn', and
      // the value stays out of the message.
      const std::string bare = extra.substr(0, extra.find('='));
      const std::string where = command.empty() ? "" : " for " + in_quotes(command);
      return "unknown option " + in_quotes(bare) + where + help_hint();
    }
    // Without a subcommand a stray word can only have been meant as one; after a subcommand it is
    // an argument too many.
    if (command.empty()) return "unknown subcommand " + in_quotes(extra) + help_hint();
    return "unexpected argument " + in_quotes(extra) + help_hint();
  }

  // Also used while a parse error is handled. A subcommand CLI11 had already reached is then
  // listed, so the hint points at "jlflash flash --help" instead of the general help.
  std::string help_hint() const {
    const auto chosen = app_.get_subcommands();
    const std::string command = chosen.empty() ? "" : chosen[0]->get_name() + " ";
    return " (see jlflash " + command + "--help)";
  }

  CLI::App app_{"jlflash"};
  std::deque<BoundOption> bound_;  // stable addresses: CLI11 holds their value vectors
};

// The rules between options: which exclude each other, which one is needed.
Status check_combinations(const Invocation& invocation, const SubcommandSpec* command) {
  // This pair holds for every command line; a subcommand adds its own. command is null when none
  // was given.
  std::vector<std::pair<std::string_view, std::string_view>> exclusive{{"--quiet", "--verbose"}};
  if (command)
    exclusive.insert(exclusive.end(), command->exclusive.begin(), command->exclusive.end());
  const std::string hint =
      " (see jlflash " + (command ? std::string(command->name) + " " : std::string()) + "--help)";
  for (const auto& [first, second] : exclusive) {
    // The order within a pair only shapes the message: --csv with --json reads "option '--csv'
    // cannot go with '--json'".
    if (invocation.has(first) && invocation.has(second)) {
      return fail(option_text(first) + " cannot go with " + in_quotes(second) + hint);
    }
  }
  // An empty list demands nothing. For flash with neither source the message reads "option
  // '--file' or '--url' is needed".
  if (command && !command->one_needed.empty() && !invocation.help &&
      std::ranges::none_of(command->one_needed,
                           [&](std::string_view name) { return invocation.has(name); })) {
    std::string names;
    for (std::string_view name : command->one_needed) {
      names += (names.empty() ? "" : " or ") + in_quotes(name);
    }
    return fail("option " + names + " is needed" + hint);
  }
  return {};
}

// With --simulate, the scenario file the environment names must exist.
Status check_scenario(const Invocation& invocation, const VariableLookup& variable) {
  // Without a lookup function there is nothing to ask, and the check passes; so it does when the
  // variable is unset or empty.
  if (!invocation.simulate || !variable) return {};
  const auto path = variable(kScenarioVariable);
  if (!path || path->empty()) return {};
  std::error_code error;
  if (std::filesystem::is_regular_file(*path, error)) return {};
  return fail(std::string(kScenarioVariable) +
              " names a scenario file that does not exist: " + *path + " (see jlflash --help)");
}

}  // namespace

Result<Invocation> parse_arguments(std::span<const std::string> args,
                                   const VariableLookup& variable) {
  // Built anew for each call, so no value collected from one command line can appear in the next.
  CommandLine command_line;
  auto invocation = command_line.parse(args);
  if (!invocation) return invocation;
  // Returns before the rules between options, so that "jlflash flash --help" works without --file
  // or --url.
  if (invocation->help || invocation->version) return invocation;
  if (auto combined = check_combinations(*invocation, find_subcommand(invocation->command));
      !combined) {
    return fail(combined.error());
  }
  if (auto scenario = check_scenario(*invocation, variable); !scenario)
    return fail(scenario.error());
  return invocation;
}

namespace {

std::string option_label(const OptionSpec& option) {
  std::string label(option.name);
  if (!option.alias.empty()) label += ", " + std::string(option.alias);
  if (!option.value_name.empty()) label += " " + std::string(option.value_name);
  return label;
}

void append_options(std::string& text, std::span<const OptionSpec> options) {
  for (const OptionSpec& option : options) {
    std::string label = "  " + option_label(option);
    // Help texts start at column 24, or two spaces after a longer label. "  --device LOCATION" has
    // 19 characters: the larger of 21 and 24 is 24, so five spaces follow.
    label.resize(std::max<std::size_t>(label.size() + 2, 24), ' ');
    text += label + std::string(option.help) + "\n";
  }
}

// `text` in lines of at most `width` columns, each starting with `indent`.
std::string wrapped(std::string_view text, std::string_view indent, std::size_t width) {
  std::string out;
  std::string line(indent);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    // With a width of 9 and an indent of two, "one two three" first fills "  one two", exactly 9,
    // and then breaks, as 9 + 1 + 5 is 15. The first condition lets a word wider than the line
    // stand on a line of its own, without an empty line before it. Widths are counted in bytes.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = indent;
    }
    if (line.size() > indent.size()) line += ' ';
    line += word;
    start = end + 1;
  }
  // The last line is still pending when the loop ends. For an empty text it is the indent alone.
  return out + line + "\n";
}

std::string exit_code_table() {
  std::string text;
  for (const ExitCodeInfo& info : kExitCodes) {
    std::string code = "  " + std::to_string(to_int(info.code));
    // Pads to 8 columns, so that the meanings line up whatever the number of digits.
    code.resize(8, ' ');
    text += code + std::string(info.meaning) + "\n";
  }
  for (std::string_view note : kExitCodeNotes)
    text += "\n" + wrapped(note, "  ", 96);
  return text;
}

}  // namespace

std::string general_help() {
  std::string text =
      "jlflash: flash and test boards from scripts, CI rigs and factory stations.\n\n"
      "Usage: jlflash SUBCOMMAND [OPTIONS]\n\nSubcommands:\n";
  for (const SubcommandSpec& spec : subcommands()) {
    std::string name = "  " + std::string(spec.name);
    // resize cuts as well as pads: a subcommand name of more than 12 characters would lose its end
    // here. The longest now, telemetry, leaves three spaces.
    name.resize(14, ' ');
    text += name + std::string(spec.summary) + "\n";
  }
  text += "\nOptions of every subcommand:\n";
  append_options(text, common_options());
  text += "\nExit codes:\n" + exit_code_table();
  text += "\nSee 'jlflash SUBCOMMAND --help' for the options of a subcommand.\n";
  return text;
}

std::string subcommand_help(const SubcommandSpec& spec) {
  std::string text = "Usage: jlflash " + std::string(spec.name);
  if (!spec.synopsis.empty()) text += " " + std::string(spec.synopsis);
  // The full stop after the summary is added here and in manual_page, so summaries in the table
  // are written without one.
  text += "\n\n" + std::string(spec.summary) + ".\n\n" + std::string(spec.details) + "\n";
  if (!spec.options.empty()) {
    text += "\nOptions:\n";
    append_options(text, spec.options);
  }
  text += "\nOptions of every subcommand:\n";
  append_options(text, common_options());
  text += "\nExit codes:\n" + exit_code_table();
  return text;
}

std::string version_text() {
  return "jlflash " + std::string(config::kVersion) + "\n";
}

namespace {

// Text for roff: backslashes and hyphens escaped, no line starting with a control character.
std::string roff(std::string_view text) {
  std::string out;
  // The start of the text counts as the start of a line, because most callers put it right after a
  // line break.
  bool line_start = true;
  for (char c : text) {
    // A leading dot or apostrophe would be read as a request and its line would vanish from the
    // page. The zero-width \& in front makes it text.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      // A bare backslash at the end of a line, as in the shell continuation among the examples,
      // would make roff join the two lines.
      out += "\\e";
    } else if (c == '-') {
      // A bare hyphen may be set as a typographic one, and an option copied from the page would
      // then not be recognised.
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

// The synopsis of help, which wraps for the terminal, on one line for roff to fill.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += ' ';
    } else if (c != ' ' || (!out.empty() && out.back() != ' ')) {
      out += c;
    }
  }
  return out;
}

void append_roff_options(std::string& page, std::span<const OptionSpec> options) {
  for (const OptionSpec& option : options) {
    // .TP takes the next line as the tag and what follows as its indented text, so label and help
    // each need their own line.
    page += ".TP\n.B " + roff(option_label(option)) + "\n" + roff(option.help) + "\n";
  }
}

}  // namespace

namespace {

struct Example {
  std::string_view what;
  // May span several lines; manual_page sets it between .nf and .fi, which keeps the breaks.
  std::string_view command;
};

constexpr std::array kExamples{
    Example{"List the boards and their USB locations", "jlflash list"},
    Example{"Flash the board at 1-4.2 with a file whose digest is known",
            "jlflash flash --device 1-4.2 --file veltra-lite.bin --sha256 HEX"},
    Example{"Flash every board of a fixture from the maker's server, keeping the results",
            "jlflash flash --all --json --log results.jsonl --url https://host/image.bin \\\n"
            "  --token-file token.txt --nonce HEX --sha256 HEX"},
    Example{"Bring back a board left in update mode, or flash it again",
            "jlflash reset --device 1-4.2\njlflash flash --device 1-4.2 --file veltra-lite.bin"},
    Example{"Ask a board its version, and record five seconds of its telemetry",
            "jlflash console --device 1-1 -c version\n"
            "jlflash telemetry --device 1-1 --csv --duration 5 > telemetry.csv"},
};

}  // namespace

std::string manual_page() {
  // The date field is left empty, so the same tables and version give the same page on any day.
  std::string page = ".TH JLFLASH 1 \"\" \"jlflash " + std::string(config::kVersion) +
                     "\" \"User Commands\"\n"
                     ".SH NAME\njlflash \\- flash and test boards from the command line\n"
                     ".SH SYNOPSIS\n";
  for (const SubcommandSpec& spec : subcommands()) {
    page += ".B jlflash " + std::string(spec.name) + "\n";
    if (!spec.synopsis.empty()) page += roff(one_line(spec.synopsis)) + "\n";
    // Without a break roff would fill the synopses of all subcommands into one paragraph.
    page += ".br\n";
  }
  // This text is already roff and does not pass through the escaping function, so hyphens in
  // option names have to be escaped by hand here.
  page +=
      ".SH DESCRIPTION\n"
      "jlflash lists, flashes, reboots, resets and talks to the boards, for scripts, CI rigs and\n"
      "factory stations. It never touches a board it was not told to touch.\n"
      "On a terminal a flash shows a progress bar per board; with \\-\\-json every event and\n"
      "every board's result is a JSON object on a line of its own, and diagnostics go to\n"
      "standard error.\n"
      ".SH SUBCOMMANDS\n";
  for (const SubcommandSpec& spec : subcommands()) {
    page += ".SS " + std::string(spec.name) + "\n" + roff(spec.summary) + ".\n.PP\n" +
            roff(spec.details) + "\n";
    append_roff_options(page, spec.options);
  }
  page += ".SH OPTIONS\n";
  append_roff_options(page, common_options());
  page += ".SH EXIT STATUS\n";
  for (const ExitCodeInfo& info : kExitCodes) {
    page += ".TP\n.B " + std::to_string(to_int(info.code)) + "\n" + roff(info.meaning) + "\n";
  }
  // The same codes and notes appear in the help; here roff does the wrapping, so the notes are
  // passed on whole.
  for (std::string_view note : kExitCodeNotes)
    page += ".PP\n" + roff(note) + "\n";
  page +=
      ".SH ENVIRONMENT\n"
      ".TP\n.B JLFLASH_TOKEN\nbearer token of the firmware download when no \\-\\-token\\-file is "
      "given\n"
      ".TP\n.B VELTRA_SIM_SCENARIO\nscenario file of the simulated boards (with \\-\\-simulate)\n"
      ".SH EXAMPLES\n";
  for (const Example& example : kExamples) {
    page += ".PP\n" + roff(example.what) + ":\n.RS\n.nf\n" + roff(example.command) + "\n.fi\n.RE\n";
  }
  page +=
      ".SH SEE ALSO\n"
      ".BR veltra\\-connect (1)\n";
  return page;
}

}  // namespace veltra::cli
