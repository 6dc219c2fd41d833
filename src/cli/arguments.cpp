#include "cli/arguments.hpp"

#include <algorithm>

#include "cli/exit_codes.hpp"
#include "config/app.hpp"

namespace veltra::cli {

namespace {

const OptionSpec kDevice{"--device", "", "LOCATION",
                         "the board at this USB location (as `jlflash list` shows it, e.g. 1-4.2)"};

}  // namespace

const std::vector<OptionSpec>& common_options() {
  static const std::vector<OptionSpec> options{
      {"--simulate", "", "",
       "use the simulated boards (scenario file in VELTRA_SIM_SCENARIO) instead of the hardware"},
      {"--json", "", "", "machine-readable output: one JSON object per line on stdout"},
      {"--help", "-h", "", "show the help of jlflash or of the subcommand"},
      {"--version", "", "", "show the version"},
  };
  return options;
}

const std::vector<SubcommandSpec>& subcommands() {
  static const std::vector<SubcommandSpec> specs{
      {"list",
       "[--json]",
       "list the boards running their firmware and the boards in update mode",
       "Running boards are listed from their HID interface (location, vendor and product id,\n"
       "product, manufacturer, serial number); boards in update mode from USB (location, ids,\n"
       "product string). No board is opened for writing.",
       {}},
      {"flash",
       "(--file PATH | --url URL [--token-file FILE]) [--sha256 HEX] [--nonce HEX]\n"
       "      [--device LOCATION | --all] [--json]",
       "write a firmware image into one board, or into every attached board",
       "The board is chosen before anything else: the one named by --device; else the only\n"
       "board attached; several boards without --device or --all are refused. Then the image is\n"
       "downloaded or read, decrypted (with --nonce) and checked against --sha256; an image that\n"
       "fails is never sent to any board. Each board is rebooted into update mode, given the\n"
       "loader when it asks for it, erased, written and reset. --all writes every attached board\n"
       "at once, one worker per board, each addressed by its USB location.\n"
       "The bearer token for the download is read from --token-file or from the environment\n"
       "variable JLFLASH_TOKEN, never from the command line.\n"
       "An interrupt while a board is being written lets that board finish (the first one says\n"
       "so); a second interrupt ends at once and may leave the board without a firmware.",
       {{"--file", "", "PATH", "the image file"},
        {"--url", "", "URL", "download the image from this http(s) URL"},
        {"--token-file", "", "FILE", "read the download's bearer token from this file"},
        {"--sha256", "", "HEX", "SHA-256 of the plain image; checked before any board is touched"},
        {"--nonce", "", "HEX", "12-byte AES-GCM nonce of an encrypted image"},
        kDevice,
        {"--all", "", "", "flash every attached board in parallel"}}},
      {"reboot",
       "[--device LOCATION]",
       "ask a running board to reboot into update mode",
       "Without --device the only running board is asked; several are refused.",
       {kDevice}},
      {"reset",
       "--device LOCATION",
       "bring a board in update mode back to its firmware",
       "Sends the reset that ends an update to the board in update mode at LOCATION.",
       {kDevice}},
      {"diagnose",
       "",
       "print the USB diagnostic report",
       "Every attached device in the boards' vendor range, whether it opens, and per interface\n"
       "its class, endpoints and whether it can be claimed.",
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
        {"--timeout", "", "S", "seconds to wait for an answer (default 2)"}}},
      {"telemetry",
       "[--device LOCATION] [--csv] [--duration S]",
       "stream a running board's telemetry samples",
       "Two samples a second, as JSON lines or as CSV with a header row, until S seconds have\n"
       "passed or the command is interrupted.",
       {kDevice,
        {"--csv", "", "", "CSV with a header row instead of JSON lines"},
        {"--duration", "", "S", "stop after S seconds"}}},
  };
  return specs;
}

const SubcommandSpec* find_subcommand(std::string_view name) {
  const auto& specs = subcommands();
  auto it = std::ranges::find(specs, name, &SubcommandSpec::name);
  return it == specs.end() ? nullptr : &*it;
}

bool Invocation::has(std::string_view option) const {
  return values.contains(option) || std::ranges::find(flags, option) != flags.end();
}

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

const OptionSpec* find_option(std::span<const OptionSpec> options, std::string_view name) {
  auto it = std::ranges::find_if(
      options, [&](const OptionSpec& spec) { return spec.name == name || spec.alias == name; });
  return it == options.end() ? nullptr : &*it;
}

// Options of the subcommand, then the common ones.
const OptionSpec* lookup(const SubcommandSpec* command, std::string_view name) {
  if (command) {
    if (const OptionSpec* found = find_option(command->options, name)) return found;
  }
  return find_option(common_options(), name);
}

void apply_common_flag(Invocation& invocation, std::string_view name) {
  if (name == "--help") invocation.help = true;
  if (name == "--version") invocation.version = true;
  if (name == "--simulate") invocation.simulate = true;
  if (name == "--json") invocation.json = true;
}

}  // namespace

Result<Invocation> parse_arguments(std::span<const std::string> args) {
  Invocation invocation;
  const SubcommandSpec* command = nullptr;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with('-') || arg == "-") {
      if (command) return fail("unexpected argument '" + args[i] + "'");
      command = find_subcommand(arg);
      if (!command) return fail("unknown subcommand '" + args[i] + "' (see jlflash --help)");
      invocation.command = args[i];
      continue;
    }
    std::optional<std::string> inline_value;
    if (auto equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
      inline_value = std::string(arg.substr(equals + 1));
      arg = arg.substr(0, equals);
    }
    const OptionSpec* option = lookup(command, arg);
    if (!option) {
      const std::string where = command ? " for '" + std::string(command->name) + "'" : "";
      return fail("unknown option '" + std::string(arg) + "'" + where);
    }
    const std::string name(option->name);
    if (option->value_name.empty()) {
      if (inline_value) return fail("option '" + name + "' takes no value");
      if (invocation.has(name)) return fail("option '" + name + "' given twice");
      invocation.flags.push_back(name);
      apply_common_flag(invocation, name);
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        return fail("option '" + name + "' needs a value (" + std::string(option->value_name) +
                    ")");
      }
      inline_value = args[++i];
    }
    auto& slot = invocation.values[name];
    if (!slot.empty() && !option->repeatable) return fail("option '" + name + "' given twice");
    slot.push_back(std::move(*inline_value));
  }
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
    label.resize(std::max<std::size_t>(label.size() + 2, 24), ' ');
    text += label + std::string(option.help) + "\n";
  }
}

std::string exit_code_table() {
  std::string text;
  for (const ExitCodeInfo& info : kExitCodes) {
    std::string code = "  " + std::to_string(to_int(info.code));
    code.resize(8, ' ');
    text += code + std::string(info.meaning) + "\n";
  }
  return text;
}

}  // namespace

std::string general_help() {
  std::string text =
      "jlflash: flash and test boards from scripts, CI rigs and factory stations.\n\n"
      "Usage: jlflash SUBCOMMAND [OPTIONS]\n\nSubcommands:\n";
  for (const SubcommandSpec& spec : subcommands()) {
    std::string name = "  " + std::string(spec.name);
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
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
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
    page += ".TP\n.B " + roff(option_label(option)) + "\n" + roff(option.help) + "\n";
  }
}

}  // namespace

std::string manual_page() {
  std::string page = ".TH JLFLASH 1 \"\" \"jlflash " + std::string(config::kVersion) +
                     "\" \"User Commands\"\n"
                     ".SH NAME\njlflash \\- flash and test boards from the command line\n"
                     ".SH SYNOPSIS\n";
  for (const SubcommandSpec& spec : subcommands()) {
    page += ".B jlflash " + std::string(spec.name) + "\n";
    if (!spec.synopsis.empty()) page += roff(one_line(spec.synopsis)) + "\n";
    page += ".br\n";
  }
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
  page +=
      ".SH ENVIRONMENT\n"
      ".TP\n.B JLFLASH_TOKEN\nbearer token of the firmware download when no \\-\\-token\\-file is "
      "given\n"
      ".TP\n.B VELTRA_SIM_SCENARIO\nscenario file of the simulated boards (with \\-\\-simulate)\n"
      ".SH SEE ALSO\n"
      "docs/jlflash.md in the source tree.\n";
  return page;
}

}  // namespace veltra::cli
