// The lens renderer from Python: a Lens as the command's lens settings, and
// a frame spread through it as the command's lens view spreads one (its
// camera, CoC and spread, cli/run/lens_spread.cpp), the file's part apart:
// an array says nothing of its camera, and its picture has no room around.
#pragma once

#include <memory>
#include <string>

#include "cli/run/lens_args.h"
#include "python/arrays.h"
#include "python/settings.h"

namespace dpy {

// What the lens renders every frame of a call with, checked (a usage Error
// naming the argument): made once and shared by a batch's workers.
std::shared_ptr<const dcli::LensSettings> LensSettingsOf(const Lens& lens);

// Frame `i`, its picture made from the image (float), spread by the lens:
// the canvas, the frame's size. Throws Error naming `subject`.
std::shared_ptr<kvhost::Image> RenderLensFrame(const dcli::LensSettings& lens, const Settings& s,
                                               std::shared_ptr<kvhost::Image> picture, const Frames& depth, int64_t i,
                                               const std::string& subject, int threads);

}  // namespace dpy
