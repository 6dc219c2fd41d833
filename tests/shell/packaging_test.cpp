// The packaging files: icons made from the one SVG, and the Windows resources (version, icon
// group, manifest) compiled with mingw-w64's windres into a real executable and read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/app.hpp"

namespace veltra {
namespace {

namespace fs = std::filesystem;
const fs::path kSource = VELTRA_SOURCE_DIR;

// A file that cannot be opened gives an empty string, so callers check the size before they index
// into the bytes.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The casts keep bytes from 0x80 up from turning negative where char is signed. The bytes 06 00
// give 6. The caller makes sure that `at + 1` lies inside the string.
unsigned little16(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

// Each round shifts the value up one byte and adds the next: 00 00 01 00 gives 256.
unsigned big32(const std::string& bytes, std::size_t at) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

#ifndef _WIN32
// Exit status and standard output of a shell command.
std::pair<int, std::string> run(const std::string& command) {
  // Error output joins the same pipe, so a failed tool's message is in the text the assertions
  // print.
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, ""};
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  // pclose returns the wait status, not the plain exit code. Callers should compare it with 0
  // only: on Linux an exit code of 1 shows up as 256.
  return {::pclose(pipe), out};
}
#endif

TEST(Icons, PngsHaveTheirSizesAndTheIcoHoldsSixTrueColourImages) {
  const std::pair<const char*, unsigned> pngs[] = {
      {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& [name, size] : pngs) {
    std::string png = read_file(kSource / "icons" / name);
    ASSERT_GT(png.size(), 24u) << name;
    EXPECT_EQ(png.substr(1, 3), "PNG") << name;
    // The 8-byte signature is followed by the chunk's length and type, 4 bytes each, so the width
    // starts at 16, the height at 20, and the colour type sits at 25 after the bit depth.
    EXPECT_EQ(big32(png, 16), size) << name;  // IHDR width
    EXPECT_EQ(big32(png, 20), size) << name;  // IHDR height
    EXPECT_EQ(png[25], 6) << name;            // colour type: RGBA
  }
  std::string ico = read_file(kSource / "icons" / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  ASSERT_EQ(little16(ico, 4), 6u);
  const unsigned sizes[] = {16, 24, 32, 48, 64, 256};
  for (unsigned i = 0; i < 6; ++i) {
    // The directory starts after a 6-byte header and has 16 bytes per image, so image 2 is
    // described from byte 38.
    std::size_t entry = 6 + 16 * i;
    unsigned width = static_cast<unsigned char>(ico[entry]);
    // The width is a single byte, which cannot hold 256; the format stores 0 for it.
    EXPECT_EQ(width == 0 ? 256 : width, sizes[i]);
    EXPECT_EQ(little16(ico, entry + 6), 32u) << "bits per pixel of image " << i;
  }
  std::string icns = read_file(kSource / "icons" / "icon.icns");
  EXPECT_EQ(icns.substr(0, 4), "icns");
  // The length field counts the whole file, its own header included, so a truncated file fails
  // here.
  EXPECT_EQ(big32(icns, 4), icns.size());
}

#ifndef _WIN32
// A check of the build machine's resource compiler, which runs on Linux (docs/windows.md).
TEST(WindowsResources, CompileIntoAnExecutableWithVersionIconGroupAndManifest) {
  fs::path work = fs::temp_directory_path() / ("veltra-rc-" + std::to_string(::getpid()));
  fs::create_directories(work);
  std::ofstream(work / "main.c") << "int main(void) { return 0; }\n";
  std::string windres = "x86_64-w64-mingw32-windres";
  auto [compiled, compile_log] =
      run(windres + " -I " + (kSource / "icons").string() + " -I " +
          (kSource / "packaging" / "windows").string() + " -i " +
          (kSource / "packaging" / "windows" / "veltra-connect.rc").string() + " -O coff -o " +
          (work / "resources.o").string());
  // Each tool works on the output of the one before, so the test stops at the first failure and
  // shows that tool's log.
  ASSERT_EQ(compiled, 0) << compile_log;
  auto [linked, link_log] =
      run("x86_64-w64-mingw32-gcc " + (work / "main.c").string() + " " +
          (work / "resources.o").string() + " -o " + (work / "app.exe").string());
  ASSERT_EQ(linked, 0) << link_log;
  // Turns the finished executable back into resource script text, so the checks cover what was
  // really linked in.
  auto [read, rc] = run(windres + " -i " + (work / "app.exe").string() + " -O rc");
  ASSERT_EQ(read, 0) << rc;
  // Everything below works on the text in `rc`, so the files are no longer needed.
  fs::remove_all(work);

  auto has = [&rc](const std::string& text) { return rc.find(text) != std::string::npos; };
  auto string_value = [](std::string_view key, std::string_view value) {
    return "VALUE \"" + std::string(key) + "\", \"" + std::string(value) + "\"";
  };
  EXPECT_TRUE(has("FILEVERSION 1, 0, 0, 0"));
  EXPECT_TRUE(has("PRODUCTVERSION 1, 0, 0, 0"));
  EXPECT_TRUE(has(string_value("ProductName", config::kProductName)));
  EXPECT_TRUE(has(string_value("FileDescription", config::kProductName)));
  EXPECT_TRUE(has(string_value("FileVersion", config::kVersion)));
  EXPECT_TRUE(has(string_value("ProductVersion", config::kVersion)));
  EXPECT_TRUE(has(string_value("CompanyName", config::kCompany)));
  EXPECT_FALSE(has(std::string(config::kDescription))) << "the package description is no title";

  EXPECT_TRUE(has("32512 14 /* RT_GROUP_ICON */"));
  EXPECT_TRUE(has("Has 6 elements"));
  // Each entry starts with width and height as octal bytes: \020 is 16, \030 is 24, \040 is 32,
  // \060 is 48, \100 is 64, and \000 stands for 256. The numbers after them are one colour plane
  // and 32 bits per pixel.
  for (const char* image :
       {"\"\\020\\020\\000\\000\", 1, 32,", "\"\\030\\030\\000\\000\", 1, 32,",
        "\"\\040\\040\\000\\000\", 1, 32,", "\"\\060\\060\\000\\000\", 1, 32,",
        "\"\\100\\100\\000\\000\", 1, 32,", "\"\\000\\000\\000\\000\", 1, 32,"}) {
    EXPECT_TRUE(has(image)) << image;
  }

  EXPECT_TRUE(has("1 24 /* RT_MANIFEST */"));
  // Resource script text doubles the quotes inside a string, hence `""` around each manifest
  // attribute.
  EXPECT_TRUE(has("name=\"\"Microsoft.Windows.Common-Controls\"\" version=\"\"6.0.0.0\"\""));
  EXPECT_TRUE(has("level=\"\"asInvoker\"\""));
  // The first and the last match being at the same position means there is no second one.
  EXPECT_EQ(rc.find("<dependentAssembly>"), rc.rfind("<dependentAssembly>")) << "one dependency";
}
#endif  // _WIN32

}  // namespace
}  // namespace veltra
