// Scenes for judging the layered render against its exact ground truth:
// every object on a fronto-parallel plane of its own, the frame as a
// renderer flattens them (colour composited, the nearest object's depth),
// and the truth as the layered render means it: each plane rendered whole
// by the effect at its own depth, also where a nearer plane hides it, and
// composited back to front. Scored by PSNR over the frame and in bands of
// the maximum radius around every silhouette.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/layered/deep.h"
#include "cli/layered/depth_blur.h"
#include "cli/layered/module_renderer.h"
#include "kvhost/image.h"

namespace quality {

struct Plane {
    std::string name;
    std::shared_ptr<kvhost::Image> image;  // premultiplied float, the frame's size
    float depth;
    bool silhouette = true;  // false for a backdrop that fills the frame
};

struct Scene {
    std::string name;
    int width = 0, height = 0;
    dcli::layered::Sliders sliders;
    std::vector<Plane> planes;  // far to near
    float empty_depth = 0.f;    // where no plane covers a pixel
    bool empty_far = false;     // the layered render's option for this frame
};

// The frame a renderer would hand over: colour composited, and at each pixel
// the depth of the nearest plane that covers at least half of it (else of
// any that covers some, else the empty depth).
struct Frame {
    std::shared_ptr<kvhost::Image> image;
    std::vector<float> depth;
};
Frame Flatten(const Scene& scene);

// The frame a deep renderer would hand over: at each pixel a sample of every
// plane that covers some of it, front to back, hidden ones too.
dcli::layered::DeepFrame Deep(const Scene& scene);

// Each plane rendered whole at its depth and composited back to front.
std::shared_ptr<kvhost::Image> GroundTruth(const Scene& scene, dcli::layered::ModuleRenderer& renderer);

struct Band {
    std::string name;  // the plane whose silhouette it surrounds
    double psnr;
};
struct Score {
    double frame_psnr;         // colour over the whole frame
    double bands_psnr;         // over every band together
    std::vector<Band> bands;   // one per silhouette
};
// Colour (premultiplied red, green, blue) against the truth, peak 1. A
// result larger than the truth (a canvas with margins) is read at the
// truth's position (ox, oy).
Score ScoreAgainst(const kvhost::Image& result, const kvhost::Image& truth, const Scene& scene,
                   int ox = 0, int oy = 0);

// The scenes of the benchmark at any size (960 x 540 there), the maximum
// radius R:
//   overlap   a near object over an in-focus one, over a textured far plane;
//   contrast  a bright in-focus object on a dark far plane;
//   empty     objects on alpha-0 empty pixels whose depth is 0;
//   stairs    strips from near to far, one plane each, across the ramp;
//   crossing  a near bar across an in-focus card, over a textured far plane
//             (the deep scene: what the bar hides of the card is known).
Scene Overlap(int width, int height, float max_radius);
Scene Contrast(int width, int height, float max_radius);
Scene Empty(int width, int height, float max_radius);
Scene Stairs(int width, int height, float max_radius);
Scene Crossing(int width, int height, float max_radius);

}  // namespace quality
