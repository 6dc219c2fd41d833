// The desktop opener: the system's own way of opening URLs and showing files.
#include "platform/desktop.hpp"
#include "shell/facilities/opener.hpp"

namespace veltra {

namespace {

class DesktopOpener final : public SystemOpener {
 public:
  Status open_uri(const std::string& uri) override {
    return platform::open_with_default_handler(uri);
  }
  Status reveal(const std::filesystem::path& item) override {
    return platform::reveal_in_file_manager(item);
  }
};

}  // namespace

std::unique_ptr<SystemOpener> make_desktop_opener() {
  return std::make_unique<DesktopOpener>();
}

}  // namespace veltra
