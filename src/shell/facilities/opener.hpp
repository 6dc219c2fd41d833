#pragma once
// The opener facility: opens http, https, mailto and tel URLs with the system's default handler
// and reveals files in the file manager. Nothing else is opened: a file: URL or a local path
// would let a page start any program that handles the file.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/facility.hpp"

namespace veltra {

// The desktop's side of opening things; tests replace it.
class SystemOpener {
 public:
  virtual ~SystemOpener() = default;
  virtual Status open_uri(const std::string& uri) = 0;
  virtual Status reveal(const std::filesystem::path& item) = 0;
};

// The opener of this desktop (the default handler for a URL's scheme; the file manager).
std::unique_ptr<SystemOpener> make_desktop_opener();

// Accepts only http and https URLs with a host, and mailto and tel URLs; the error says why not.
Status check_openable_url(std::string_view url);

class OpenerFacility final : public Facility {
 public:
  explicit OpenerFacility(std::unique_ptr<SystemOpener> system) : system_(std::move(system)) {}
  std::string name() const override { return "opener"; }
  std::string page_script() const override;
  void call(std::string_view operation, Json args, Reply reply) override;

 private:
  CommandResult open_url(const Json& args);
  CommandResult reveal_item_in_dir(const Json& args);

  std::unique_ptr<SystemOpener> system_;
};

}  // namespace veltra
