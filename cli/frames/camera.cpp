/*
 * Reads lens settings from an OpenEXR header into optional values, each paired with words saying
 * where it was found. Every value is looked up on its own, so one that is absent or unusable
 * leaves just its own field empty.
 */
#include "cli/frames/camera.h"

#include <ImfHeader.h>
#include <ImfStandardAttributes.h>
#include <ImfStringAttribute.h>

#include <cmath>
#include <cstdlib>

#include "cli/exr/exr.h"

namespace dcli {
namespace {

std::optional<FileValue> FloatAttribute(const Imf::Header& h, const char* name) {
    const auto* a = h.findTypedAttribute<Imf::FloatAttribute>(name);
    // Written as !(value > 0) so that NaN is refused along with zero and negatives; isfinite then
    // refuses infinity.
    if (!a || !(a->value() > 0.f) || !std::isfinite(a->value())) return std::nullopt;
    return FileValue{double(a->value()), std::string("the file's ") + name + " attribute"};
}

// Blender stamps the focal length as text ("50.00"), when asked to.
std::optional<FileValue> BlenderLens(const Imf::Header& h) {
    const auto* a = h.findTypedAttribute<Imf::StringAttribute>("Lens");
    if (!a) return std::nullopt;
    const char* text = a->value().c_str();
    char* end = nullptr;
    const double mm = std::strtod(text, &end);
    // end == text means no number was read. Text after the number is ignored: "50.00 mm" gives 50.
    if (end == text || !(mm > 0.0) || !std::isfinite(mm)) return std::nullopt;
    return FileValue{mm, "Blender's Lens stamp"};
}

}  // namespace

FileCamera CameraOf(const Frame& frame, const Picture& pic) {
    FileCamera c;
    // A negative part becomes a huge size_t, so this one comparison covers both ends.
    if (!frame.exr || size_t(pic.part) >= frame.exr->headers.size()) return c;
    const Imf::Header& h = frame.exr->headers[size_t(pic.part)];
    c.fstop = FloatAttribute(h, "aperture");
    c.focus_m = FloatAttribute(h, "focus");
    // The first usable name in this order wins; Blender's stamp is tried only if all three fail.
    for (const char* name : {"effectiveFocalLength", "nominalFocalLength", "pinholeFocalLength"})
        if (!c.focal_length_mm) c.focal_length_mm = FloatAttribute(h, name);
    if (!c.focal_length_mm) c.focal_length_mm = BlenderLens(h);
    // The photosites' pitch (micrometres) over the display window's width.
    if (auto pitch = FloatAttribute(h, "sensorPhotositePitch")) {
        // The window includes both its ends, hence the + 1. A pitch of 6 over 6000 pixels gives 6
        // * 0.001 * 6000 = 36 mm.
        const Imath::Box2i& d = h.displayWindow();
        c.sensor_width_mm = FileValue{pitch->value * 1e-3 * double(d.max.x - d.min.x + 1),
                                      "the file's sensorPhotositePitch attribute times its width"};
    }
    return c;
}

}  // namespace dcli
