// Whether the machine has a GPU, read from a DRM device folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/platform/gtk/rendering.hpp"

namespace veltra::gtk {
namespace {

namespace fs = std::filesystem;

TEST(GpuRenderNode, OnlyARenderNodeCountsAsAGpu) {
  struct Case {
    std::vector<std::string> entries;
    bool gpu;
  };
  const Case cases[] = {
      {{}, false},
      {{"card0"}, false},             // a display controller alone: GL is software
      {{"by-path", "card0"}, false},  // udev's folder of links
      {{"card0", "renderD128"}, true},
      {{"renderD129"}, true},
  };
  const fs::path root = fs::path(testing::TempDir()) / "veltra-dri";
  for (const auto& [entries, gpu] : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& name : entries)
      std::ofstream(root / name).put('\0');
    EXPECT_EQ(has_gpu_render_node(root), gpu) << testing::PrintToString(entries);
  }
  fs::remove_all(root);
  EXPECT_FALSE(has_gpu_render_node(root)) << "no DRM folder at all";
}

}  // namespace
}  // namespace veltra::gtk
