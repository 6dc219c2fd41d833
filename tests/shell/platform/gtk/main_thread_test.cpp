/*
 * Checks when jobs handed to `post_to_main` run: held until the queue is drained while no loop
 * runs, at once when posted from inside the running loop, and in posting order when they come from
 * another thread.
 */
#include "shell/platform/gtk/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace veltra::gtk {
namespace {

// The test's own thread stands for the main thread: it owns GLib's default context.

TEST(PostToMain, AJobFromAnotherThreadWaitsForTheMainThreadWhileNoLoopRuns) {
  std::thread::id ran_on;
  std::thread poster(
      [&ran_on] { post_to_main([&ran_on] { ran_on = std::this_thread::get_id(); }); });
  poster.join();
  // A default-constructed id stands for no thread, so equality means the job has not run yet.
  EXPECT_EQ(ran_on, std::thread::id()) << "ran on the posting thread";
  drain_main_queue();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(PostToMain, RunsAtOnceFromTheRunningLoopAndInOrderFromOtherThreads) {
  struct State {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool ran_inline = false;
    std::vector<int> order;
  } state;
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* s = static_cast<State*>(data);
        bool done = false;
        post_to_main([&done] { done = true; });
        s->ran_inline = done;
        std::thread poster([s] {
          for (int i = 0; i < 3; ++i)
            post_to_main([s, i] { s->order.push_back(i); });
          post_to_main([s] { g_main_loop_quit(s->loop); });
        });
        // The join blocks the loop's own callback, so the three pushes and the final quit are
        // posted before the loop can go on.
        poster.join();
        return G_SOURCE_REMOVE;
      },
      &state);
  g_main_loop_run(state.loop);
  g_main_loop_unref(state.loop);
  EXPECT_TRUE(state.ran_inline);
  EXPECT_EQ(state.order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace veltra::gtk
