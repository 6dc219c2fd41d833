#pragma once
// How the page is drawn. WebKit composites the page with OpenGL; on a machine without a GPU
// that GL is a software rasterizer, which costs the web process tens of MiB and start-up time
// while drawing nothing faster than WebKit's own software path.
#include <filesystem>

namespace veltra::gtk {

// Whether `dri_dir` (the kernel's DRM device folder) holds a GPU render node ("renderD…"):
// without one, OpenGL can only be a software rasterizer.
bool has_gpu_render_node(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace veltra::gtk
