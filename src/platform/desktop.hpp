#pragma once
// Handing things to the desktop: a URL to the handler the user chose for its scheme, a file to
// the file manager.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace veltra::platform {

// Opens `uri` with the default handler for its scheme. The caller decides which URIs are safe
// to open: this opens anything the desktop can.
Status open_with_default_handler(const std::string& uri);

// Shows `item` (an absolute path) selected in the file manager, or where no file manager offers
// that, opens the folder that holds it.
Status reveal_in_file_manager(const std::filesystem::path& item);

}  // namespace veltra::platform
