#include "cli/output.hpp"

#include <ostream>

namespace veltra::cli {

Output::Output(std::ostream& out, std::ostream& err, bool json, bool terminal)
    : out_(out), err_(err), json_(json), terminal_(terminal) {}

void Output::line(std::string_view text) {
  std::lock_guard lock(mutex_);
  out_ << text << '\n' << std::flush;
}

void Output::json_line(const Json& value) {
  // Invalid UTF-8 from a board is replaced rather than ending the program.
  line(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Output::raw(std::string_view text) {
  std::lock_guard lock(mutex_);
  out_ << text << std::flush;
}

void Output::error(std::string_view text) {
  std::lock_guard lock(mutex_);
  err_ << "jlflash: " << text << '\n' << std::flush;
}

}  // namespace veltra::cli
