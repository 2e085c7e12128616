// The frames of a planned render read, rendered and written: one session
// on the module per worker of the run, the sliders the same in each, a
// warning said once for the whole run, and a failed frame of a sequence
// one line while the others go on.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands/render_plan.h"
#include "cli/layered/layered.h"
#include "cli/run/lens_view.h"
#include "cli/run/run_frames.h"
#include "cli/run/session.h"

namespace dcli {

struct RenderRunOptions {
    ReadOptions read;     // what each frame is read with (its depth file is the plan's)
    WriteOptions write;
    std::string scale = "1";  // --scale as typed
    std::string format = "openexr";  // the output's kind (CheckOutputKind); another than OpenEXR is a display format
    bool keep_nonfinite = false;
    bool layered = false, empty_far = false;  // --layered, --empty-far
    const LensRun* lens = nullptr;            // --lens: the command's own renderer renders the views
    Verbosity verbosity = Verbosity::Normal;
    std::function<std::string(const Frame&)> describe;  // what -v tells of a frame as read; null: nothing
    bool display() const { return format != "openexr"; }
};

class RenderRun {
public:
    // Loads the first session, so that a bad module fails before any frame.
    RenderRun(std::string module, const RenderPlan& plan, RenderRunOptions options);

    Session& first_session() { return *sessions_.front(); }
    // A frame of the plan as the run reads it.
    Frame ReadFrameOf(int frame) const;
    // A frame read so before the run (for the focus or the thickness): the
    // run takes it instead of reading the file again.
    void KeepFrame(int frame, Frame read);
    // The sliders every session renders with; checked by the first now.
    void SetSliders(const SliderOptions& sliders);
    // Whether the maximum radius is above 0 at some frame.
    bool blurs() const { return blurs_; }

    // Renders the plan's frames still to do; the command's exit status. A
    // single image's failure is thrown as the command's own.
    int Run();

private:
    void Prepare(int workers, const std::atomic<int>& row_threads);
    void Read(struct FrameJob& job);
    void RenderViews(struct FrameJob& job);
    void RenderLens(struct FrameJob& job, Picture& pic, const std::string& subject);
    void Warn(const std::string& subject, const std::string& text);
    // Once a run: the focal plane lies beyond every finite depth of a frame.
    void SayFocalPlaneOffTheDepths(const Session& session, int frame, const Picture& pic);

    std::string module_;
    const RenderPlan& plan_;
    RenderRunOptions o_;
    SliderOptions sliders_;
    bool blurs_ = true;  // the maximum radius is above 0 at some frame
    std::optional<std::pair<int, Frame>> kept_;  // KeepFrame's, until the run reads that frame
    std::mutex kept_mutex_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::vector<std::unique_ptr<layered::LayeredRenderer>> layered_;  // one a worker, with --layered
    std::mutex said_mutex_;
    std::set<std::string> said_;
    std::atomic<bool> focal_plane_said_{false};  // off the depths: said for the first frame it is
};

}  // namespace dcli
