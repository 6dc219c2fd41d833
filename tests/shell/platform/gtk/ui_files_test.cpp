// The UI scheme's file lookup: files inside the UI folder only, with their content types.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/platform/gtk/ui_files.hpp"

namespace veltra::gtk {
namespace {

namespace fs = std::filesystem;

class UiFolder : public ::testing::Test {
 protected:
  // `ui` is the folder to serve and `secret.txt` lies beside it, out of bounds. The process id
  // keeps parallel runs apart, and removing the folder first clears what an aborted run left
  // behind.
  void SetUp() override {
    base = fs::temp_directory_path() / ("veltra-ui-test-" + std::to_string(::getpid()));
    fs::remove_all(base);
    root = base / "ui";
    fs::create_directories(root / "assets");
    fs::create_directories(root / "docs");
    write(root / "index.html", "<!doctype html>");
    write(root / "assets" / "app.js", "export {}");
    write(root / "docs" / "index.html", "docs");
    write(base / "secret.txt", "outside");
    // Both links sit inside the served folder but lead out of it, so checking the request text for
    // `..` would not catch them; the resolved path has to be compared.
    fs::create_symlink(base / "secret.txt", root / "escape.txt");
    fs::create_directory_symlink(base, root / "up");
  }
  void TearDown() override { fs::remove_all(base); }
  static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

  fs::path base, root;
};

TEST_F(UiFolder, ServesFilesInsideAndRefusesEverythingOutside) {
  struct Case {
    std::string request;
    int status;        // 200, 403 or 404
    std::string file;  // relative to the UI folder, for 200
  };
  // A `..` is judged by where it ends: `/assets/./../index.html` stays inside,
  // `/assets/../../secret.txt` climbs one level too far. The last request states its length, 11 +
  // 1 + 3 = 15, because a plain literal would end at the zero byte.
  const Case cases[] = {
      {"/", 200, "index.html"},
      {"", 200, "index.html"},
      {"/index.html", 200, "index.html"},
      {"/assets/app.js", 200, "assets/app.js"},
      {"//assets//app.js", 200, "assets/app.js"},
      {"/docs/", 200, "docs/index.html"},
      {"/assets/./../index.html", 200, "index.html"},
      {"/missing.js", 404, ""},
      {"/../secret.txt", 403, ""},
      {"/assets/../../secret.txt", 403, ""},
      {"/escape.txt", 403, ""},
      {"/up/secret.txt", 403, ""},
      {std::string("/index.html\0.js", 15), 403, ""},
  };
  for (const auto& c : cases) {
    auto found = resolve_ui_request(root, c.request);
    int status = found ? 200 : found.error().status;
    EXPECT_EQ(status, c.status) << c.request;
    if (found && c.status == 200) {
      // The lookup must return the path with links resolved, so the expected one is made canonical
      // too; the temp folder may itself lie behind a link.
      EXPECT_EQ(found->path, fs::canonical(root / c.file)) << c.request;
    }
  }
}

TEST_F(UiFolder, ModuleScriptsAndPagesGetTheirTypes) {
  EXPECT_EQ(resolve_ui_request(root, "/assets/app.js")->content_type,
            "text/javascript; charset=utf-8");
  EXPECT_EQ(resolve_ui_request(root, "/")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("x/STYLE.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("font.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("blob.bin"), "application/octet-stream");
}

TEST_F(UiFolder, TheFolderIsTheExplicitOneOrUiBesideTheExecutable) {
  EXPECT_EQ(find_ui_dir(root.string(), "/nowhere"), root);
  // `base` does contain a `ui` folder, so this shows that a wrong explicit folder is not replaced
  // by the one beside the executable.
  EXPECT_EQ(find_ui_dir((base / "none").string(), base), std::nullopt);
  EXPECT_EQ(find_ui_dir(std::nullopt, base), root);
  EXPECT_EQ(find_ui_dir(std::nullopt, root / "assets"), std::nullopt);
}

}  // namespace
}  // namespace veltra::gtk
