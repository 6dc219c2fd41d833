#pragma once
// jlflash's command line: the subcommands and their options (one table, from which the parser,
// `--help` and the manual page are all made), and the parsed invocation.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace veltra::cli {

struct OptionSpec {
  std::string_view name;        // "--file", or a short form "-c"
  std::string_view alias;       // another spelling ("--command"), or empty
  std::string_view value_name;  // empty: a flag
  std::string_view help;
  bool repeatable = false;
};

struct SubcommandSpec {
  std::string_view name;
  std::string_view synopsis;  // the arguments after the name
  std::string_view summary;   // one line
  std::string_view details;   // paragraphs, lines of at most 96 columns
  std::vector<OptionSpec> options;
};

// Every subcommand, in the order help lists them.
const std::vector<SubcommandSpec>& subcommands();
const SubcommandSpec* find_subcommand(std::string_view name);

// The options every subcommand takes.
const std::vector<OptionSpec>& common_options();

// What the command line asks for. Option values are kept by the option's main name.
struct Invocation {
  std::string command;  // empty: none given
  bool help = false;
  bool version = false;
  bool simulate = false;
  bool json = false;
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::vector<std::string> flags;

  bool has(std::string_view option) const;
  std::optional<std::string> value(std::string_view option) const;
  std::vector<std::string> all(std::string_view option) const;
};

// Options may come before or after the subcommand; `--name=value` and `--name value` both work.
// Errors: an unknown subcommand or option, a missing value, an option given twice.
Result<Invocation> parse_arguments(std::span<const std::string> args);

// `jlflash --help`: the subcommands, the common options and the exit code table.
std::string general_help();
// `jlflash SUBCOMMAND --help`.
std::string subcommand_help(const SubcommandSpec& spec);
// "jlflash 1.0.0"
std::string version_text();
// The manual page (roff, man(7) macros), made from the same table as the help texts.
std::string manual_page();

}  // namespace veltra::cli
