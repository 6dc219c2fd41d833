#pragma once
// The dialog facility: the toolkit's own file chooser for the page. The page never names a path
// itself: it gets the file the user chose to open (its name, size and SHA-256, and the path to
// hand to a command), or writes its text to the file the user chose to save to.
//
// Window tests cannot click a native dialog. When the app runs under WebDriver automation and
// VELTRA_DIALOG_ANSWER_FILE names a file, a dialog is not shown: that file's first line is taken
// as the user's choice (the file is removed; no file means "cancelled").
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/facility.hpp"

namespace veltra {

// What the page learns about a file chosen to be opened.
struct ChosenFile {
  std::string path;
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

// Size and SHA-256 of a regular file; errors name the file and the system's reason.
Result<ChosenFile> describe_file(const std::filesystem::path& path);

// Writes `text` to `path`, replacing it; the error names the file and the system's reason.
Status write_text_file(const std::filesystem::path& path, std::string_view text);

// The pre-answered choice of the test seam, consumed: the first line of `answer_file`, or
// nullopt when there is none.
std::optional<std::string> take_scripted_answer(const std::filesystem::path& answer_file);

class DialogFacility final : public ShellBoundFacility {
 public:
  // `answer_file`: the test seam's file (see above); empty for the real dialogs.
  explicit DialogFacility(std::filesystem::path answer_file = {})
      : answer_file_(std::move(answer_file)) {}
  std::string name() const override { return "dialog"; }
  void call(std::string_view operation, Json args, Reply reply) override;

 private:
  CommandResult open_file(const Json& args);
  CommandResult save_text(const Json& args);
  Result<std::optional<std::string>> choose(bool save, const std::string& title,
                                            const std::string& suggested_name);

  std::filesystem::path answer_file_;
};

// The facility, with the test seam only when `automation` is on and the variable is set.
std::unique_ptr<Facility> make_dialog_facility(bool automation);

}  // namespace veltra
