// A render's plan, made before any frame is read: the frames, the names of
// each frame's files, and every check that can fail early (patterns, inputs
// that are there, outputs that may be written and land on no input), so that
// a job fails on its command line, not after the frames before a bad one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/run/render_args.h"
#include "cli/run/frame_pattern.h"

namespace dcli {

struct RenderPlan {
    std::optional<FramePattern> input, output, depth;  // set for a sequence (depth: a pattern of depth files)
    std::string input_name, output_name, depth_name;   // as given
    std::vector<int> frames;  // every frame of the run ({0} for one image)
    std::vector<int> todo;    // those still to render (all but the skipped)
    std::string gaps;         // frames found on disk with holes: a warning naming them; "" otherwise

    bool sequence() const { return input.has_value(); }
    std::string InputOf(int frame) const { return input ? input->Name(frame) : input_name; }
    std::string OutputOf(int frame) const { return output ? output->Name(frame) : output_name; }
    std::string DepthOf(int frame) const { return depth ? depth->Name(frame) : depth_name; }
};

// The plan for `args`; with `skip_existing`, frames whose output is there
// are left out of `todo` (outputs appear only whole, so one that exists is
// a finished frame). Throws a usage Error or an Error naming the file.
RenderPlan PlanRender(const RenderArgs& args, bool skip_existing);

}  // namespace dcli
