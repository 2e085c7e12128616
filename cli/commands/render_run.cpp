/*
 * Carries a planned render from files on disk to written files. Run hands RunFrames four stages,
 * and each frame passes through them as a FrameJob: Prepare makes the workers' sessions, Read
 * loads the frame and checks it, RenderViews fills job.output, and the write stage saves that and
 * frees it. A worker renders on the session its index picks, so rendering takes no lock here; the
 * kept frame and the set of warnings have a mutex each, and the focal plane warning an atomic
 * flag. SetSliders and KeepFrame belong before Run, as Prepare copies the sliders into each
 * session it adds.
 */
#include "cli/commands/render_run.h"

#include <algorithm>
#include <optional>
#include <cstdio>
#include <thread>

#include "cli/base/error.h"
#include "cli/exr/exr.h"
#include "cli/codecs/raster.h"
#include "cli/frames/nonfinite.h"
#include "cli/run/frame_pattern.h"
#include "cli/run/keyframes.h"
#include "cli/run/layered_view.h"
#include "cli/run/options.h"
#include "cli/thickness/thickness.h"

namespace dcli {

// The plan is held by reference, so the caller's RenderPlan must outlive this object; the module's
// path and the options are its own.
RenderRun::RenderRun(std::string module, const RenderPlan& plan, RenderRunOptions options)
    : module_(std::move(module)), plan_(plan), o_(std::move(options)) {
    // first_session() takes the front of this list, so it holds one from the start; Prepare adds
    // only the others.
    sessions_.push_back(std::make_unique<Session>(module_));
}

Frame RenderRun::ReadFrameOf(int frame) const {
    // A copy, because the depth file changes from frame to frame and o_ is shared by the workers.
    ReadOptions r = o_.read;
    r.depth.file = plan_.DepthOf(frame);
    return ReadFrame(plan_.InputOf(frame), r);
}

// There is one slot: a second call replaces the frame kept before. No lock is taken, so this must
// not run beside Read.
void RenderRun::KeepFrame(int frame, Frame read) { kept_.emplace(frame, std::move(read)); }

void RenderRun::SetSliders(const SliderOptions& sliders) {
    sliders_ = sliders;
    ApplySliders(first_session(), sliders_);
    // Without --max-radius the module's own default decides whether the run blurs.
    const auto& radius = first_session().host().params().at(SlotOf(kMaxRadius)).record;
    const kvhost::ParamValue r = sliders.max_radius ? ParseParamValue("--max-radius", *sliders.max_radius)
                                                    : kvhost::ParamValue(double(radius.default_value));
    // One key above 0 is enough: keys of 0 and 8 give true, a lone 0 gives false.
    blurs_ = std::any_of(r.keys.begin(), r.keys.end(), [](const auto& key) { return key.second > 0; });
}

void RenderRun::Warn(const std::string& subject, const std::string& text) {
    std::lock_guard<std::mutex> lock(said_mutex_);
    // The set holds the text without the subject, so the same words for a hundred frames print
    // once, under the first to say them. A text with numbers in it, such as a frame size, prints
    // again when they differ.
    if (said_.insert(text).second)
        std::fprintf(StdErr(), "defocara: warning: %s: %s\n", Shown(subject).c_str(), OneLine(text).c_str());
}

void RenderRun::Prepare(int workers, const std::atomic<int>& row_threads) {
    // Each session loads and sets up the module (a few milliseconds): the
    // ones the run adds are made side by side.
    const size_t first = sessions_.size();
    // The list gets its full length before a thread starts, so no maker moves it under another:
    // with one session and 8 workers, seven makers fill slots 1 to 7, each its own.
    if (sessions_.size() < size_t(workers)) sessions_.resize(size_t(workers));
    std::vector<std::exception_ptr> failed(sessions_.size());
    std::vector<std::thread> makers;
    for (size_t i = first; i < sessions_.size(); ++i)
        makers.emplace_back([&, i] {
            // An exception that leaves a thread's function ends the process, so it is put aside
            // here and thrown again on the calling thread.
            try {
                auto s = std::make_unique<Session>(module_);
                ApplySliders(*s, sliders_);
                sessions_[i] = std::move(s);
            } catch (...) {
                failed[i] = std::current_exception();
            }
        });
    // Every maker is joined before a failure is thrown: destroying a thread still joinable calls
    // std::terminate, and the makers write to locals of this function.
    for (std::thread& t : makers) t.join();
    for (const std::exception_ptr& e : failed)
        if (e) std::rethrow_exception(e);
    // Reached only when no maker failed. The sessions made earlier, the first one included, get
    // their share of the threads here too.
    for (auto& s : sessions_) s->host().ShareThreads(row_threads);
    if (o_.layered)
        while (layered_.size() < sessions_.size()) layered_.push_back(std::make_unique<layered::LayeredRenderer>());
}

void RenderRun::Read(FrameJob& job) {
    const std::string in = plan_.InputOf(job.frame);
    {
        // The lock covers only the hand-over of the kept frame; reading a file happens outside it,
        // so workers do not wait for each other's reads.
        std::unique_lock<std::mutex> lock(kept_mutex_);
        if (kept_ && kept_->first == job.frame) {
            job.input = std::move(kept_->second);
            kept_.reset();
        }
    }
    // No views means the kept frame was not this one, and the file is read now.
    if (job.input.views.empty()) NamingFailures(in, [&] { job.input = ReadFrameOf(job.frame); });
    for (const std::string& w : job.input.warnings) Warn(in, w);
    if (o_.display() && (job.input.more_than_colour || job.input.views.size() > 1))
        Warn(plan_.OutputOf(job.frame), "this format holds the rendered colour only" +
                                            std::string(job.input.views.size() > 1 ? " of the first view" : "") +
                                            "; the input's other channels, views and parts are not written"
                                            " (write .exr to keep them)");
    // Cut only after the warning above has counted the views, and before the loop below, so views
    // that are not written are neither checked nor rendered.
    if (o_.display()) job.input.views.resize(1);
    if (o_.display() && job.input.views.front().has_alpha && !FormatHoldsAlpha(o_.format))
        Warn(plan_.OutputOf(job.frame), "this format holds no alpha: written as RGB, the alpha dropped");
    if (o_.describe) job.detail = o_.describe(job.input);
    const kvhost::RenderScale scale = ScaleOf(o_.scale);
    for (Picture& pic : job.input.views) {
        const size_t bad = ClearNonFinite(*pic.image, !o_.keep_nonfinite);
        // Printed straight and not through Warn, so each view with such samples gets its line,
        // even when the count repeats.
        if (bad && !o_.keep_nonfinite)
            std::fprintf(StdErr(), "defocara: warning: %s: %zu colour sample%s not finite, set to 0 "
                                "(--keep-nonfinite passes them on)\n",
                         Shown(in).c_str(), bad, bad == 1 ? " was" : "s were");
        // The length times numerator over denominator: 1920 at 1 over 2 gives 960. A very small
        // scale can leave nothing, which fails here, before the render stage.
        const int w = kvhost::ScaledLength(pic.image->width(), scale.x_num, scale.x_den);
        const int h = kvhost::ScaledLength(pic.image->height(), scale.y_num, scale.y_den);
        if (w <= 0 || h <= 0)
            throw Error(in, "at --scale " + o_.scale + " the frame is " + std::to_string(w) + "x" +
                                std::to_string(h) + " pixels: nothing to render");
        if (blurs_ && !CanBlur(w, h))
            Warn(in, "a frame of " + std::to_string(w) + "x" + std::to_string(h) +
                         " pixels is too small to blur (the effect needs more than 4 pixels a side): it comes out "
                         "unblurred");
        // The sliders are every session's: the first one's are read (a
        // sequence's first frame is read alone, before the others).
        else SayFocalPlaneOffTheDepths(first_session(), job.frame, pic);
    }
}

namespace {

// What -v tells of a frame's sliders, in the command's words:
// "--focal-plane 5.57 --max-radius 10 --thickness 0.663 --bias 50".
std::string SlidersText(const Session& session, int frame) {
    // Values are taken at the given frame, so a slider with keys shows what this frame renders
    // with.
    std::string text;
    for (const SliderOption& o : SliderOptionTable()) {
        char value[64];
        std::snprintf(value, sizeof value, "%.6g", session.SliderAt(o.slider, frame));
        text += (text.empty() ? "" : " ") + std::string(o.name) + " " + value;
    }
    return text;
}

// What -v tells of the layers a layered render cut: "layers near (depth
// 2.17-4.5, radius 3-7), in focus (depth 4.5-6.6), far (...)".
std::string LayersText(const std::vector<layered::Slice>& slices) {
    std::string text;
    for (const layered::Slice& s : slices) {
        const char* kind = s.kind == layered::SliceKind::Near ? "near" : s.kind == layered::SliceKind::Far ? "far" : "in focus";
        char part[160];
        // A slice in focus is told without a radius; the other two kinds give theirs.
        if (s.kind == layered::SliceKind::InFocus)
            std::snprintf(part, sizeof part, "%s (depth %.4g-%.4g)", kind, s.depth_min, s.depth_max);
        else
            std::snprintf(part, sizeof part, "%s (depth %.4g-%.4g, radius %.3g-%.3g)", kind, s.depth_min, s.depth_max,
                          s.radius_min, s.radius_max);
        text += (text.empty() ? "layers " : ", ") + std::string(part);
    }
    return text;
}

}  // namespace

void RenderRun::SayFocalPlaneOffTheDepths(const Session& session, int frame, const Picture& pic) {
    // The cheap tests come first: once the warning is out, later frames skip the walk over their
    // depths.
    if (focal_plane_said_ || pic.depth.empty() || !blurs_) return;
    const std::optional<std::pair<float, float>> range = FiniteDepthRange(pic.depth);
    const double f = session.SliderAt(kFocalPlane, frame);
    // The exchange stands last so that only a frame whose plane is really off sets the flag. When
    // two workers get this far together, one sees false and warns, the other sees true and
    // returns.
    if (!range || (f >= range->first && f <= range->second) || focal_plane_said_.exchange(true)) return;
    char text[256];
    std::snprintf(text, sizeof text, "the focal plane %.6g lies outside the frame's finite depths (%.4g to %.4g)", f,
                  double(range->first), double(range->second));
    // A depth image of whole numbers is read as 0..1.
    const bool unit = range->first >= 0 && range->second <= 1 && !o_.read.depth.range;
    // The hint about the default is left out when the user set the plane.
    const char* given = sliders_.focal_plane ? "" : " (the effect's default: --focal-plane or --focus-at sets it)";
    Warn(plan_.InputOf(frame), std::string(text) + given +
                                   (unit ? ": a depth image of whole numbers reads as 0..1, --depth-range NEAR,FAR "
                                           "maps it to distances"
                                         : ""));
}

void RenderRun::RenderViews(FrameJob& job) {
    // Prepare made at least one session per worker, and as many layered renderers when those are
    // wanted, so the same index serves both lists.
    Session& session = *sessions_[size_t(job.worker)];
    const kvhost::RenderScale scale = ScaleOf(o_.scale);
    const bool verbose = o_.verbosity == Verbosity::Verbose;
    // The sliders go in front of what describe said in Read; layers or lens details are added
    // behind, view by view.
    if (verbose) job.detail = SlidersText(session, job.frame) + (job.detail.empty() ? "" : "; " + job.detail);
    for (Picture& pic : job.input.views) {
        std::string notice;
        const std::string subject =
            plan_.InputOf(job.frame) + (pic.view.empty() ? std::string() : " (view " + pic.view + ")");
        NamingFailures(subject, [&] {
            if (o_.lens) {
                RenderLens(job, pic, subject);
                return;
            }
            if (!o_.layered) {
                job.output.push_back(session.RenderOnce(pic, scale, job.frame, subject, &notice));
                // Judged at this frame, not for the whole run: where a keyed radius is 0 the
                // output is marked a copy, though its neighbours blur. A NaN fails the comparison
                // and is marked too.
                job.output.back().copy_of_input = !(session.SliderAt(kMaxRadius, job.frame) > 0);
                return;
            }
            LayeredViewOptions lo;
            lo.empty_far = o_.empty_far;
            LayeredView view = RenderLayeredView(session, *layered_[size_t(job.worker)], pic,
                                                 RoomAround(job.input, pic), job.frame, lo, subject, &notice);
            if (verbose)
                job.detail += "; " + (pic.view.empty() ? std::string() : "view " + pic.view + ": ") +
                              LayersText(view.slices);
            // The view stays in job.input without its image, so later views and WriteFrame get an
            // input whose rendered views hold no pixels.
            pic.image.reset();  // let go, as a plain render lets go of it
            pic.depth = {};
            job.output.push_back(std::move(view.rendered));
        });
        if (!notice.empty()) Warn(plan_.InputOf(job.frame), notice);
    }
}

void RenderRun::RenderLens(FrameJob& job, Picture& pic, const std::string& subject) {
    // The CoC picture of the frame, when the run has one.
    std::optional<Frame> map;
    if (const std::string& name = o_.lens->settings->coc_map; !name.empty()) {
        // A pattern gives a map per frame, coc.%04d.exr being coc.0012.exr at frame 12; a plain
        // name gives the same file for each frame. It is read anew for each view.
        const std::optional<FramePattern> pattern = ParsePattern(name);
        const std::string path = pattern ? pattern->Name(job.frame) : name;
        ReadOptions o;
        o.bits = 32;
        o.input_colorspace = "linear";  // a map of numbers, read as they are stored
        map = ReadFrame(path, o);
    }
    LensView view = RenderLensView(*o_.lens, job.input, pic, map ? &*map : nullptr, RoomAround(job.input, pic),
                                   job.frame, subject);
    if (o_.verbosity == Verbosity::Verbose)
        job.detail += (job.detail.empty() ? "" : "; ") + (pic.view.empty() ? std::string() : "view " + pic.view + ": ") +
                      view.described;
    pic.image.reset();  // let go, as a plain render lets go of it
    pic.depth = {};
    job.output.push_back(std::move(view.rendered));
}

int RenderRun::Run() {
    // One image says nothing of its progress unless asked to; a sequence
    // does, also of one frame (a farm task's chunk of one).
    const Verbosity v = !plan_.sequence() && o_.verbosity == Verbosity::Normal ? Verbosity::Quiet : o_.verbosity;
    Progress progress(int(plan_.todo.size()), v, plan_.sequence());
    // The stages hold this function's locals by reference and are good only until it returns.
    FrameStages stages;
    stages.prepare = [&](int workers, const std::atomic<int>& row_threads) { Prepare(workers, row_threads); };
    stages.read = [&](FrameJob& job) { Read(job); };
    stages.render = [&](FrameJob& job) { RenderViews(job); };
    stages.write = [&](FrameJob& job) {
        // The file keeps its sample type, also when the effect worked at 8 bits.
        const std::string out = plan_.OutputOf(job.frame);
        NamingFailures(out, [&] { WriteFrame(out, job.input, job.output, o_.write); });
        // The rendered pictures are freed as soon as they are written.
        job.output.clear();
    };
    // A frame of a sequence that fails is one line, and the others go on;
    // a single image fails as the command does.
    std::exception_ptr single_failure;
    // A single image's exception is only stored here and thrown after the sessions are reset
    // below.
    stages.failed = [&](int frame, std::exception_ptr why) {
        if (!plan_.sequence()) {
            single_failure = why;
            return;
        }
        try {
            std::rethrow_exception(why);
        } catch (const std::exception& e) {
            progress.FrameFailed(frame, e.what());
        } catch (...) {
            progress.FrameFailed(frame, "failed");
        }
    };
    const int failed = RunFrames(plan_.todo, stages, progress, [&](int f) { return plan_.OutputOf(f); });
    // A slot whose maker failed in Prepare is still null, hence the test.
    for (auto& s : sessions_)  // the run's share went with it
        if (s) s->host().SetThreads(0);
    // Thrown before Finish, so a failed single image does not reach the closing report.
    if (single_failure) std::rethrow_exception(single_failure);
    progress.Finish();
    // One failed frame is enough for a failing status, though the others were written.
    return failed > 0 ? kRuntimeFailure : 0;
}

}  // namespace dcli
