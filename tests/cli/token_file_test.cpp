// The token file of `jlflash flash --token-file`: only a small regular file is read, checked as
// it was opened, its first line is the token, and a file others may read is warned about.
#include "cli/token_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace veltra::cli {
namespace {

namespace fs = std::filesystem;

// Each test gets a folder of its own, named after the process id and the test, so that tests run
// by parallel processes do not meet in the same files. It is made while the fixture is built and
// removed with everything in it by the destructor. Tests put files there with write(), hand the
// returned path to read_token_file, and compare the token, the warning or the whole error text.
class TokenFileTest : public ::testing::Test {
 protected:
  fs::path dir_ = [] {
    auto dir = fs::temp_directory_path() /
               ("jlflash-token-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    return dir;
  }();
  ~TokenFileTest() override { fs::remove_all(dir_); }

  // The default mode shuts out group and others, so a token file written with it must give no
  // warning, and a later call may overwrite the same name.
  std::string write(const std::string& name, const std::string& text,
                    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    // Set explicitly once the stream above is closed, because the mode of a newly created file
    // depends on the umask.
    fs::permissions(path, mode);
    return path.string();
  }
};

TEST_F(TokenFileTest, TheFirstLineIsTheTokenWithoutItsLineEnd) {
  const struct {
    std::string content;
    std::string token;
  } cases[] = {
      {"secret\n", "secret"},
      {"secret\r\n", "secret"},
      {"secret", "secret"},
      {" spaced token \n", " spaced token "},  // sent exactly as written
      {"first\nsecond\n", "first"},
      {std::string(4096, 't'), std::string(4096, 't')},  // the largest file taken
  };
  for (const auto& c : cases) {
    auto token = read_token_file(write("token", c.content));
    ASSERT_TRUE(token) << c.content << ": " << token.error();
    EXPECT_EQ(token->token, c.token);
    EXPECT_EQ(token->warning, std::nullopt);
  }
}

TEST_F(TokenFileTest, WhatIsNoSmallRegularFileWithATokenIsRefusedWithoutWaiting) {
#ifndef _WIN32  // FIFOs and /dev/zero are Linux's
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes: reading it would wait for ever
#endif
  const std::string missing = (dir_ / "missing").string();
  const std::string large = write("large", std::string(4097, 't'));
  const std::string empty = write("empty", "");
  const std::string blank_line = write("blank", "\nsecond line\n");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir_.string(), "the token file is not a regular file: " + dir_.string()},
#ifndef _WIN32
      {fifo, "the token file is not a regular file: " + fifo},
      {"/dev/zero", "the token file is not a regular file: /dev/zero"},
#endif
      {missing, "cannot read the token file " + missing + ": No such file or directory"},
      {large, "the token file is larger than 4096 bytes: " + large},
      {empty, "the token file holds no token: " + empty},
      {blank_line, "the token file holds no token: " + blank_line},
  };
  for (const auto& c : cases) {
    auto token = read_token_file(c.path);
    ASSERT_FALSE(token) << c.path;
    EXPECT_EQ(token.error(), c.error);
  }
}

#ifndef _WIN32  // POSIX permission bits: Windows has no "others may read"
TEST_F(TokenFileTest, AFileOthersMayReadGivesAWarning) {
  using P = fs::perms;
  for (const P mode : {P::owner_read | P::group_read, P::owner_read | P::others_read,
                       P::owner_all | P::group_all | P::others_all}) {
    const std::string path = write("token", "secret\n", mode);
    auto token = read_token_file(path);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->token, "secret");
    EXPECT_EQ(token->warning,
              "warning: other users may read the token file " + path + " (chmod 600 it)");
  }
}
#endif

}  // namespace
}  // namespace veltra::cli
