#pragma once
// jlflash's command line: the subcommands and their options (one table, from which the parser,
// `--help` and the manual page are all made), and the parsed invocation. The parser is CLI11;
// every value is checked there, so that each bad argument is a usage error worded one way.
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace veltra::cli {

// What an option's value must be; the parser refuses anything else.
enum class ValueCheck {
  Text,             // anything
  Location,         // a USB location ("1-4.2")
  ExistingFile,     // a file that exists
  LogFile,          // a file that can be appended to: its folder exists, it is no folder
  HttpUrl,          // an http:// or https:// URL
  Sha256,           // 64 hexadecimal digits
  Nonce,            // 24 hexadecimal digits
  Seconds,          // a number of seconds, 0 or more, fractions allowed
  PositiveSeconds,  // a number of seconds above 0
};

struct OptionSpec {
  std::string_view name;        // "--file", or a short form "-c"
  std::string_view alias;       // another spelling ("--command"), or empty
  std::string_view value_name;  // empty: a flag
  std::string_view help;
  bool repeatable = false;
  ValueCheck check = ValueCheck::Text;
};

struct SubcommandSpec {
  std::string_view name;
  std::string_view synopsis;  // the arguments after the name
  std::string_view summary;   // one line
  std::string_view details;   // paragraphs, lines of at most 96 columns
  std::vector<OptionSpec> options;
  // Options that cannot be given together (either may be a common option).
  std::vector<std::pair<std::string_view, std::string_view>> exclusive = {};
  // Options of which one must be given.
  std::vector<std::string_view> one_needed = {};
};

// Every subcommand, in the order help lists them.
const std::vector<SubcommandSpec>& subcommands();
const SubcommandSpec* find_subcommand(std::string_view name);

// The options every subcommand takes.
const std::vector<OptionSpec>& common_options();

// What the command line asks for. Option values are kept by the option's main name, as given
// (the parser has checked them).
struct Invocation {
  std::string command;  // empty: none given
  bool help = false;
  bool version = false;
  bool simulate = false;
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::vector<std::string> flags;

  bool has(std::string_view option) const;
  std::optional<std::string> value(std::string_view option) const;
  std::vector<std::string> all(std::string_view option) const;
  // The value of a Seconds or PositiveSeconds option; nullopt when not given.
  std::optional<double> seconds(std::string_view option) const;
};

// An environment variable's value; nullopt when unset.
using VariableLookup = std::function<std::optional<std::string>(std::string_view)>;

// The variable that names the simulated boards' scenario file (with --simulate).
inline constexpr std::string_view kScenarioVariable = "VELTRA_SIM_SCENARIO";

// Options may come before or after the subcommand (the subcommand's own options after it);
// `--name=value` and `--name value` both work. Errors, each ending in "(see jlflash … --help)":
// an unknown subcommand or option, a missing value, a value that fails its check, an option
// given twice, options that exclude each other, a missing one of `one_needed`, and with
// --simulate a scenario file (named by `variable`) that does not exist.
Result<Invocation> parse_arguments(std::span<const std::string> args,
                                   const VariableLookup& variable = {});

// `jlflash --help`: the subcommands, the common options and the exit code table.
std::string general_help();
// `jlflash SUBCOMMAND --help`.
std::string subcommand_help(const SubcommandSpec& spec);
// "jlflash 1.0.0"
std::string version_text();
// The manual page (roff, man(7) macros), made from the same table as the help texts.
std::string manual_page();

}  // namespace veltra::cli
