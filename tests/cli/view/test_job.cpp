// The viewer's Render button follows the render it starts by its frame
// lines: the count of frames done moves frame by frame, time stamps and
// all, and the job ends with the child.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "cli/view/job.h"

namespace {

TEST(RenderJob, ProgressMovesFrameByFrame) {
    // Three frame lines as a render writes them off a terminal, a pause between.
    std::string script;
    for (int i = 1; i <= 3; ++i)
        script += "printf '2027-01-04T16:10:04+0000 frame " + std::to_string(6 + i) + " done (" + std::to_string(i) +
                  " of 3): out." + std::to_string(6 + i) + ".exr\\nPROGRESS: " + std::to_string(33 * i) +
                  "%%\\n'; sleep 0.3; ";
    dcli::RenderJob job;
    ASSERT_TRUE(job.Start({"sh", "-c", script}, 3, "out.#.exr"));
    std::set<int> seen;
    dcli::RenderJob::Status st;
    for (int i = 0; i < 400; ++i) {
        st = job.status();
        seen.insert(st.done);
        if (st.state != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(st.state, "done") << st.message;
    EXPECT_EQ(st.done, 3);
    EXPECT_TRUE(seen.count(1) && seen.count(2)) << "the count stood still until the end";
}

}  // namespace
