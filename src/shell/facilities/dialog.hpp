#pragma once
// The dialog facility: the toolkit's own file chooser for the page. The page never names a path
// itself: it gets the file the user chose to open (its name, size and SHA-256, and the path to
// hand to a command), or writes its text to the file the user chose to save to. Paths reach the
// page as bridge text (core/bridge_path.hpp), so a name that is not UTF-8 still names its file
// when the page hands the path back; names are for showing only.
//
// Window tests cannot click a native dialog: a facility made with an answer file shows none and
// takes that file's first line as the user's choice (the file is removed; no file means
// "cancelled"). Only the test build of the app (veltra-connect-automation) ever makes one.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/facility.hpp"

namespace veltra {

// What the page learns about a file chosen to be opened.
struct ChosenFile {
  std::string path;  // bridge text: path_from_bridge_text gives the path's bytes back
  std::string name;  // the file name for showing (UTF-8, U+FFFD for bytes that are not)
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

}  // namespace veltra
