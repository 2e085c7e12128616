/*
 * Loads an effect module into a host and turns each request (slider, render, click, About) into
 * host calls, with failures raised as an Error that names the module or the caller's subject.
 * Pictures become layers through LayerOf, and both kinds of render end in RenderLayer. The session
 * shares one host record: it is cleared before a call, so that a message read afterwards belongs
 * to that call. Text the effect shows is noticed by comparing the host's update counter before and
 * after. Nothing here takes a lock, so threads must not share a session without their own
 * ordering.
 */
#include "cli/run/session.h"

#include <cstdio>
#include <filesystem>

#include "cli/base/error.h"
#include "cli/base/self_path.h"
#include "cli/codecs/library/image_library.h"
#include "cli/run/keyframes.h"

namespace dcli {

std::string DefaultModulePath() { return FindBesideSelf("libdefocara.so"); }

Session::Session(const std::string& module_path) : module_path_(module_path) {
    std::error_code ec;
    // With the error_code overloads a path that cannot be examined counts as missing instead of
    // raising a filesystem exception, so callers see the same Error type.
    if (!std::filesystem::exists(module_path, ec)) throw Error(module_path, "no such module");
    if (!std::filesystem::is_regular_file(module_path, ec)) throw Error(module_path, "is not a module file");
    std::string error;
    // As the compositing host does: the registration resource first, then
    // the entry point it names.
    host_ = kvhost::Host::LoadRegistered(module_path, &error);
    if (!host_) throw Error(module_path, "cannot load the module: " + WithoutSubject(error, module_path));
    if (const int32_t code = host_->GlobalSetup())
        throw Error(module_path, "the effect's set-up failed with code " + std::to_string(code) + ": " +
                                     host_->Message());
    set_up_ = true;
    for (const std::string& w : host_->registration_warnings())
        std::fprintf(StdErr(), "defocara: warning: %s: %s\n", Shown(module_path).c_str(), OneLine(w).c_str());
    // Drops what the global set-up left in the record, so a message quoted below is the parameter
    // set-up's.
    host_->ClearOutRecord();
    if (const int32_t code = host_->ParamsSetup())
        throw Error(module_path, "the effect's parameter set-up failed with code " + std::to_string(code) +
                                     ": " + host_->Message());
}

// The set-down runs in the body because host_ is still alive there; members are destroyed after
// it.
Session::~Session() {
    if (host_ && set_up_) host_->GlobalSetdown();
}

// Keeps two copies in step: the host's, which the effect reads, and set_, from which SliderAt
// answers.
void Session::SetSlider(Slider slider, const std::string& option, const kvhost::ParamValue& value) {
    const auto& params = host_->params();
    // Slider indices start at 1 and slots at 0: slider 3 reads params[2], so three declared
    // parameters are enough. Without a record there is no range to check, and the value goes on
    // unchecked.
    if (size_t(slider) <= params.size()) {
        const kv::ParamRecord& r = params[SlotOf(slider)].record;
        CheckRange(option, value, r.valid_min, r.valid_max);
    }
    host_->SetParam(slider, value);
    if (SlotOf(slider) < set_.size()) set_[SlotOf(slider)] = value;
}

double Session::SliderAt(Slider slider, int frame) const {
    const size_t i = SlotOf(slider);
    if (i < set_.size() && set_[i]) return ValueAtFrame(*set_[i], frame);
    return double(host_->params().at(i).record.default_value);
}

// Copies just the two members a layer takes, so the overload below empties the copy and the
// caller's picture stays whole.
kvhost::Layer LayerOf(const Picture& pic) {
    Picture copy;
    copy.image = pic.image;
    copy.depth = pic.depth;
    return LayerOf(std::move(copy));
}

kvhost::Layer LayerOf(Picture&& pic) {
    kvhost::Layer layer;
    // A depth channel needs the image too, since its width and height are taken from there. The
    // image may be moved out only after this block.
    if (!pic.depth.empty() && pic.image) {
        kvhost::Channel depth;
        depth.width = pic.image->width();
        depth.height = pic.image->height();
        depth.values = std::move(pic.depth);
        layer.channels.push_back(std::move(depth));
    }
    layer.image = std::move(pic.image);
    pic.depth = {};  // its memory goes with the layer
    return layer;
}

ClickAnswer Click(Session& session, const Picture& pic, int frame, int x, int y, const kvhost::RenderScale& scale,
                  bool comp_window) {
    // The temporary layer lives until the inner call returns, which covers the time the host holds
    // a pointer to it.
    return Click(session, LayerOf(pic), frame, x, y, scale, comp_window);
}

ClickAnswer Click(Session& session, const kvhost::Layer& layer, int frame, int x, int y,
                  const kvhost::RenderScale& scale, bool comp_window) {
    kvhost::Host& host = session.host();
    host.in().current_time = TimeOfFrame(frame).time;
    host.in().time_step = kTimeStep;
    host.in().time_scale = kTimeScale;
    host.SetWindowView(1.0, 0.0, 0.0);
    host.SetEventLayer(&layer, scale);
    host.ClearOutRecord();
    kvhost::ClickRequest click;
    click.window_type = comp_window ? kv::kWindowComp : kv::kWindowLayer;
    click.x = int32_t(x);
    click.y = int32_t(y);
    // Counting updates, rather than comparing text, also catches a click that shows the same two
    // lines as the one before.
    const int updates = host.info_updates();
    const kvhost::ClickResult r = host.Click(click);
    // The layer belongs to the caller, so the host must not keep the pointer past this call.
    host.SetEventLayer(nullptr);
    ClickAnswer a;
    a.delivered = r.delivered;
    a.code = r.code;
    a.shown = host.info_updates() != updates;
    if (a.shown) a.lines = host.info_text();
    return a;
}

std::vector<std::string> ClickReadout(Session& session, const Picture& pic, int x, int y,
                                      const kvhost::RenderScale& scale, bool comp_window, const std::string& subject) {
    kvhost::Host& host = session.host();
    ClickAnswer a;
    if (comp_window) {
        host.SetLayerInComp(pic.x, pic.y, 1.0);
        a = Click(session, pic, 0, x, y, scale, true);
        // The placement stays in the host, so the corner goes back to 0, 0 for whatever uses the
        // session next.
        host.SetLayerInComp(0, 0, 1.0);
    } else {
        // Takes the file's point to the layer: x = 100 with the data window starting at -40 gives
        // 140. The 64-bit subtraction cannot overflow for int operands.
        a = Click(session, pic, 0, int(int64_t(x) - pic.x), int(int64_t(y) - pic.y), scale, false);
    }
    // The checks run from the earliest cause to the latest: not taken, failed, then silent.
    if (!a.delivered) throw Error(subject, "the effect does not take clicks in this window");
    if (a.code) throw Error(subject, "the effect failed with code " + std::to_string(a.code));
    if (!a.shown) {
        // Click cleared the record first, so this message can only explain this click.
        const std::string message = session.host().Message();
        throw Error(subject, "the effect showed nothing" + (message.empty() ? std::string() : ": " + message));
    }
    return {a.lines.begin(), a.lines.end()};
}

RenderedView Session::Render(const Picture& pic, const kvhost::RenderScale& scale, int frame,
                             const std::string& subject, std::string* notice) {
    return {RenderLayer(LayerOf(pic), scale, frame, subject, notice), DataWindowOf(pic), scale};
}

std::shared_ptr<kvhost::Image> Session::Render(const kvhost::Layer& layer, const kvhost::RenderScale& scale, int frame,
                                               const std::string& subject, std::string* notice,
                                               std::function<void(int, uint8_t*, int)> row_done) {
    return RenderLayer(layer, scale, frame, subject, notice, std::move(row_done));
}

// Uses the picture up even when the render throws, so a retry needs it read again. DataWindowOf
// runs last, with image and depth already gone, and has to work from what stays in `pic`.
RenderedView Session::RenderOnce(Picture& pic, const kvhost::RenderScale& scale, int frame,
                                 const std::string& subject, std::string* notice) {
    Picture taken;
    taken.image = std::move(pic.image);
    taken.depth = std::move(pic.depth);
    // A moved-from container need not be empty, so it is emptied explicitly.
    pic.depth = {};
    return {RenderLayer(LayerOf(std::move(taken)), scale, frame, subject, notice), DataWindowOf(pic), scale};
}

std::shared_ptr<kvhost::Image> Session::RenderLayer(const kvhost::Layer& layer, const kvhost::RenderScale& scale,
                                                    int frame, const std::string& subject, std::string* notice,
                                                    std::function<void(int, uint8_t*, int)> row_done) {
    kvhost::RenderRequest req;
    req.output_row_done = std::move(row_done);
    // The request holds only a pointer; the caller's layer has to outlive the render.
    req.layer = &layer;
    req.scale = scale;
    req.time = TimeOfFrame(frame);
    host_->ClearOutRecord();
    const int updates = host_->info_updates();
    kvhost::RenderResult result = host_->Render(req);
    // Filled before the result is checked, so the caller has the effect's text even when an Error
    // follows. Two lines are joined with a space, "a" and "b" to "a b"; a single one stands alone.
    if (notice) {
        notice->clear();
        if (host_->info_updates() != updates) {
            const auto& info = host_->info_text();
            *notice = info[0].empty() ? info[1] : info[1].empty() ? info[0] : info[0] + " " + info[1];
        }
    }
    if (const int32_t code = result.code()) {
        std::string message = host_->Message();
        throw Error(subject, "the effect failed with code " + std::to_string(code) +
                                 (message.empty() ? std::string() : ": " + message));
    }
    // A zero code does not prove there is a picture, so callers are spared a null image here.
    if (!result.output) throw Error(subject, "the host made no output");
    return result.output;
}

std::string Session::AboutText() {
    host_->ClearOutRecord();
    if (const int32_t code = host_->About())
        throw Error(module_path_, "About failed with code " + std::to_string(code) + ": " + host_->Message());
    return host_->Message();
}

}  // namespace dcli
