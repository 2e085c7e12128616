// One frame through a session, as the command renders one: the sliders
// handed to the effect, then the plain pass through the host, the layered
// render, or the lens renderer.
#pragma once

#include <memory>
#include <string>

#include "cli/layered/layered.h"
#include "cli/run/session.h"
#include "python/arrays.h"
#include "python/settings.h"

namespace dpy {

// The sliders for every frame a session renders next; `thickness` is the
// one to use when the sliders name none (empty: the effect's default).
// Their ranges are the effect's: a usage Error naming the argument.
void ApplySliders(dcli::Session& session, const Sliders& sliders, std::optional<double> thickness);

// The host's bit depth for a frame of `image` rendered into `result`
// samples: 8 for 8-bit samples kept 8-bit (the command's 8-bit path),
// else 32 (the float path); `s.bits` forces one.
int BitsFor(const Settings& s, Sample image, Sample result);

struct Rendered {
    std::shared_ptr<kvhost::Image> image;
    std::string notice;  // what the effect put in the info area, "" when nothing
};

// Frame `i` (its picture made from the image, its depth read from `depth`)
// rendered with the sliders the session holds, the plain render's rows
// handed to `rows` as the effect finishes them; the caller finishes `rows`
// on the result. `layered` is the renderer a layered render keeps between
// frames. Failures throw Error naming `subject` ("" : none).
Rendered RenderFrame(dcli::Session& session, dcli::layered::LayeredRenderer* layered, const Settings& s,
                     std::shared_ptr<kvhost::Image> picture, const Frames& depth, int64_t i,
                     const std::string& subject, int threads, RowsOut& rows);

// A frame's size after the render scale, and the command's refusal of a
// frame that the scale leaves no pixel of (an Error naming `subject`).
std::pair<int64_t, int64_t> ScaledSize(const Settings& s, int64_t w, int64_t h, const std::string& subject);

}  // namespace dpy
