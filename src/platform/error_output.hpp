#pragma once
// The process's standard error, written without a stream's buffer or lock.
#include <string_view>

namespace veltra::platform {

// Writes all of `text` to standard error, in one call where the system takes it whole, so that
// lines written by several threads do not interleave. Gives up silently when standard error is
// closed or refuses.
void write_error_output(std::string_view text) noexcept;

}  // namespace veltra::platform
