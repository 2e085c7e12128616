// One loaded effect, driven as the host drives it: set-up and parameter
// set-up on start, frames rendered through pre-render and smart render,
// set-down at the end.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/frames/frame.h"
#include "cli/frames/geometry.h"
#include "effect/params.h"
#include "kvhost/kvhost.h"

namespace dcli {

// A slider by the index the effect gives it (effect/params.h).
using Slider = kv::ParamIndex;
inline constexpr Slider kFocalPlane = kv::ParamFocalPlane;
inline constexpr Slider kMaxRadius = kv::ParamMaxRadius;
inline constexpr Slider kThickness = kv::ParamThickness;
inline constexpr Slider kBias = kv::ParamFocalBias;

// The four, and a slider's slot in the arrays that hold one of each, in the
// effect's order (0 .. kSliderCount - 1).
inline constexpr size_t kSliderCount = 4;
constexpr size_t SlotOf(Slider slider) { return size_t(slider) - 1; }
constexpr Slider SliderInSlot(size_t slot) { return Slider(slot + 1); }

// The module beside this executable.
std::string DefaultModulePath();

class Session {
public:
    // Loads and sets up the module; throws Error naming the module.
    explicit Session(const std::string& module_path);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    kvhost::Host& host() { return *host_; }

    // Sets a slider, after checking its values against the declared range.
    void SetSlider(Slider slider, const std::string& option, const kvhost::ParamValue& value);
    // A slider's value at the host time of `frame`, as the host hands it to
    // the effect: what was set, else what the effect declared.
    double SliderAt(Slider slider, int frame) const;

    // Renders one frame of `pic` at `scale`, at the frame's host time, at
    // `bits` (0: the picture's): the render over the picture's data window.
    // A failure the effect reports throws Error naming `subject` with its
    // code and message. `notice` receives what the effect put in the info
    // area during the render ("" when nothing).
    RenderedView Render(const Picture& pic, const kvhost::RenderScale& scale, int frame, const std::string& subject,
                        std::string* notice);
    // The same for a picture rendered once: its image and depth are handed
    // to the host (the depth not copied) and let go after the render; the
    // rest of the picture (where it came from, its size) stays.
    RenderedView RenderOnce(Picture& pic, const kvhost::RenderScale& scale, int frame, const std::string& subject,
                            std::string* notice);
    // The picture the host makes of a layer made once (LayerOf) and rendered
    // many times, as the viewer does: nothing of it is copied per render.
    // `row_done` is handed each output row as the effect finishes it
    // (kvhost::RenderRequest::output_row_done).
    std::shared_ptr<kvhost::Image> Render(const kvhost::Layer& layer, const kvhost::RenderScale& scale, int frame,
                                          const std::string& subject, std::string* notice,
                                          std::function<void(int, uint8_t*, int)> row_done = {});

    // The output record's message after About.
    std::string AboutText();

private:
    std::shared_ptr<kvhost::Image> RenderLayer(const kvhost::Layer& layer, const kvhost::RenderScale& scale,
                                               int frame, const std::string& subject, std::string* notice,
                                               std::function<void(int, uint8_t*, int)> row_done = {});
    std::string module_path_;
    std::unique_ptr<kvhost::Host> host_;
    std::array<std::optional<kvhost::ParamValue>, kSliderCount> set_;  // by slot, what SetSlider set
    bool set_up_ = false;
};

// What the host saw of a click: whether the effect took it, its code, and
// the two info lines when it showed any.
struct ClickAnswer {
    bool delivered = false;
    int32_t code = 0;
    bool shown = false;
    std::array<std::string, 2> lines;
};

// A click at (x, y) of the layer's (or the comp's) window on `pic`, as the
// host delivers it, at the host time of `frame`, the window unzoomed.
// Nothing is thrown for what the effect does with it.
ClickAnswer Click(Session& session, const Picture& pic, int frame, int x, int y, const kvhost::RenderScale& scale,
                  bool comp_window);

// The same on a layer made once (LayerOf): nothing of it is copied per click.
ClickAnswer Click(Session& session, const kvhost::Layer& layer, int frame, int x, int y,
                  const kvhost::RenderScale& scale, bool comp_window);

// A click where a user points at a file, and the two lines the effect
// shows. (x, y) are the file's pixel coordinates, y down, the space its
// display and data windows are given in (as oiiotool addresses pixels; for
// a display window from 0,0 the display's pixels). In the layer window the
// point is taken to the layer's (the data window's) coordinates; in the
// comp window the layer lies at its data window's corner and the host
// takes it there. Throws Error naming `subject` when the effect takes no
// click, fails, or shows nothing.
std::vector<std::string> ClickReadout(Session& session, const Picture& pic, int x, int y,
                                      const kvhost::RenderScale& scale, bool comp_window, const std::string& subject);

// The host's layer for a picture: its image and, when it has depth, a
// depth channel.
kvhost::Layer LayerOf(const Picture& pic);
kvhost::Layer LayerOf(Picture&& pic);  // its image and depth moved in

}  // namespace dcli
