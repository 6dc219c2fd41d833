// The dialog facility: what the page learns of a chosen file, what it writes, and the window
// tests' pre-answered dialogs.
#include <gtest/gtest.h>

#include <fstream>

#include "core/bridge_path.hpp"
#include "shell/facilities/core.hpp"
#include "shell/facilities/dialog.hpp"
#include "shell/fake_backend.hpp"

namespace veltra {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they are on disk, so written text can be compared byte for byte.
// A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The shell owns the backend, and the fixture keeps a plain pointer to script its answers and read
// its notes. That pointer is good only as long as this `shell` is not replaced.
struct DialogFixture : ::testing::Test {
  DialogFixture() {
    fs::create_directories(dir);
    auto owned = std::make_unique<testing::RecordingBackend>();
    backend = owned.get();
    shell = std::make_unique<Shell>(std::move(owned));
    shell->set_grants(configured_grants());
    shell->add_facility(std::make_unique<DialogFacility>());
    // The recording backend's run() calls ready() and returns at once, so the shell is ready
    // before a test body starts. A constructor cannot use the ASSERT macros, which return from the
    // function.
    EXPECT_TRUE(shell->run());
  }
  ~DialogFixture() override { fs::remove_all(dir); }
  CommandResult call(std::string_view op, Json args) {
    return testing::call_facility(*shell, "dialog", op, std::move(args));
  }
  // The process id keeps test programs running side by side apart. Tests within one process share
  // the name, so the destructor has to empty the place for the next one.
  fs::path dir = fs::temp_directory_path() / ("veltra-dialog-" + std::to_string(::getpid()));
  testing::RecordingBackend* backend = nullptr;
  std::unique_ptr<Shell> shell;
};

TEST_F(DialogFixture, AnOpenedFileIsDescribedByNameSizeAndChecksum) {
  const fs::path image = dir / "fw.bin";
  // The temporary stream ends with this statement, which flushes and closes the file before the
  // facility reads it.
  std::ofstream(image, std::ios::binary) << "abc";
  backend->dialog_answer = std::optional<std::string>(image.string());
  auto chosen = call("open_file", {{"title", "Choose the firmware file"}});
  ASSERT_TRUE(chosen) << chosen.error();
  // Comparing the dumped text fixes the order of the keys as well as their values. The digest is
  // that of the three bytes `abc`.
  EXPECT_EQ(chosen->dump(),
            Json({{"path", image.string()},
                  {"name", "fw.bin"},
                  {"size", 3},
                  {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}})
                .dump());
  // Opening suggests no file name, so the note ends with the title. The whole list is compared, so
  // a second dialog would fail here.
  EXPECT_EQ(backend->dialogs, std::vector<std::string>{"open Choose the firmware file"});
}

TEST_F(DialogFixture, CancelAndFailuresAreToldApart) {
  struct Case {
    const char* name;
    // Two layers: the Result tells whether a dialog could be shown at all, the optional inside it
    // whether the user picked something.
    Result<std::optional<std::string>> answer;
    std::string expected;  // the reply, or the error text
  };
  const Case cases[] = {
      {"cancelled", std::optional<std::string>(), "null"},
      {"no dialog", fail(std::string("this host has no file dialogs")),
       "this host has no file dialogs"},
      {"a folder", std::optional<std::string>(dir.string()), "not a regular file: " + dir.string()},
  };
  for (const auto& c : cases) {
    backend->dialog_answer = c.answer;
    auto chosen = call("open_file", {{"title", "t"}});
    // A cancel is a successful reply holding JSON null, which dumps as `null`. The other two cases
    // come back as errors: the backend's own text passed on, and the facility's refusal of a path
    // that is a folder.
    EXPECT_EQ(chosen ? chosen->dump() : chosen.error(), c.expected) << c.name;
  }
}

TEST_F(DialogFixture, SaveWritesTheTextWhereTheUserChoseAndAnswersThePath) {
  const fs::path target = dir / "console.log";
  backend->dialog_answer = std::optional<std::string>(target.string());
  auto saved = call("save_text",
                    {{"title", "Save the console"}, {"name", "console.log"}, {"text", "a\nb\n"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, target.string());
  EXPECT_EQ(read_all(target), "a\nb\n");
  EXPECT_EQ(backend->dialogs.back(), "save Save the console console.log");

  // The folder `missing` is never created, so the file cannot be opened for writing.
  backend->dialog_answer = std::optional<std::string>((dir / "missing" / "x.log").string());
  auto refused = call("save_text", {{"title", "t"}, {"name", "x.log"}, {"text", "x"}});
  ASSERT_FALSE(refused);
  // rfind with position 0 matches only at the start, so this is a prefix test. The system's reason
  // after the colon is left open.
  EXPECT_EQ(refused.error().rfind("cannot write " + (dir / "missing" / "x.log").string() + ": ", 0),
            0u)
      << refused.error();
}

#ifndef _WIN32
// Linux only: Windows file names are UTF-16, never bytes outside UTF-8 (docs/windows.md).
TEST_F(DialogFixture, AFileWhoseNameIsNotUtf8IsStillTheFileThePathLeadsBackTo) {
  // Latin-1 "café.bin": a JSON string cannot hold the byte 0xE9 itself.
  const fs::path image = dir / "caf\xe9.bin";
  std::ofstream(image, std::ios::binary) << "abc";
  backend->dialog_answer = std::optional<std::string>(image.string());
  auto chosen = call("open_file", {{"title", "t"}});
  ASSERT_TRUE(chosen) << chosen.error();
  const std::string path = (*chosen)["path"];
  // The byte 0xE9 travels as the private-use character U+EFE9, whose UTF-8 form is EE BF A9. The
  // text stays valid and the byte can still be recovered.
  EXPECT_EQ(path, dir.string() + "/caf\xee\xbf\xa9.bin");
  // The name is lossy, since U+FFFD does not say which byte it replaced. Only `path` leads back to
  // the file.
  EXPECT_EQ((*chosen)["name"], "caf\xef\xbf\xbd.bin");  // for showing: U+FFFD
  EXPECT_EQ((*chosen)["size"], 3);
  EXPECT_EQ(path_from_bridge_text(path), image.string());
  // The reply as the bridge sends it is valid UTF-8 that keeps the path.
  EXPECT_EQ(Json::parse(chosen->dump())["path"], path);

  const fs::path target = dir / "log\xff.txt";
  backend->dialog_answer = std::optional<std::string>(target.string());
  auto saved = call("save_text", {{"title", "t"}, {"name", "log.txt"}, {"text", "x"}});
  ASSERT_TRUE(saved) << saved.error();
  // save_text answers with the same encoded form, so the reply is decoded before it is compared
  // with the real name.
  EXPECT_EQ(path_from_bridge_text(saved->get<std::string>()), target.string());
  EXPECT_EQ(read_all(target), "x");
}
#endif  // _WIN32

TEST_F(DialogFixture, TheScriptedAnswerIsTakenOnceAndOnlyWhereTheAppGaveAnAnswerFile) {
  const fs::path answers = dir / "answer";
  std::ofstream(answers) << "/tmp/chosen.bin\n";
  EXPECT_EQ(take_scripted_answer(answers), "/tmp/chosen.bin");
  EXPECT_FALSE(fs::exists(answers)) << "an answer is used once";
  EXPECT_EQ(take_scripted_answer(answers), std::nullopt) << "no answer: cancelled";

  std::ofstream(answers) << (dir / "none").string() << "\n";
  // The order matters: the pass without an answer file must leave the file in place, because the
  // scripted pass then takes it.
  for (const bool scripted : {false, true}) {
    shell =
        std::make_unique<Shell>(std::make_unique<testing::RecordingBackend>());  // its user cancels
    shell->set_grants(configured_grants());
    // An empty path stands for no answer file.
    shell->add_facility(std::make_unique<DialogFacility>(scripted ? answers : fs::path()));
    ASSERT_TRUE(shell->run());
    auto chosen = call("open_file", {{"title", "t"}});
    if (scripted) {
      // The error names the path written in the answer file, which proves the answer came from
      // there: this backend would have cancelled and given `null`.
      EXPECT_EQ(chosen.error(), "not a regular file: " + (dir / "none").string());
    } else {
      EXPECT_EQ(chosen->dump(), "null") << "without an answer file the dialog is shown";
      EXPECT_TRUE(fs::exists(answers));
    }
  }
}

}  // namespace
}  // namespace veltra
