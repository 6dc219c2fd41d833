// Standard error output: all of a long text arrives, even where the system takes it in parts.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/error_output.hpp"

namespace veltra::platform {
namespace {

// A pipe of the C library's descriptors: [0] reads, [1] writes.
int make_pipe(int ends[2]) {
#ifdef _WIN32
  return ::_pipe(ends, 4096, _O_BINARY);
#else
  return ::pipe(ends);
#endif
}

TEST(ErrorOutput, AWholeTextLongerThanAPipeHoldsArrives) {
  int pipe_ends[2];
  ASSERT_EQ(make_pipe(pipe_ends), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(pipe_ends[1], STDERR_FILENO);
  ::close(pipe_ends[1]);

  // A pipe takes 64 KiB at a time (this one on Windows 4 KiB): a writer that stops after the
  // first part loses the rest.
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i)
    text += "line " + std::to_string(i) + "\n";
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(got));
  });
  write_error_output(text);
  ::dup2(saved, STDERR_FILENO);  // closes the last write end: the reader sees the end
  ::close(saved);
  reader.join();
  ::close(pipe_ends[0]);
  EXPECT_EQ(received.size(), text.size());
  EXPECT_TRUE(received == text);
}

TEST(ErrorOutput, AClosedStandardErrorIsNoFailure) {
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDERR_FILENO);
  write_error_output("nobody reads this\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  SUCCEED();
}

}  // namespace
}  // namespace veltra::platform
