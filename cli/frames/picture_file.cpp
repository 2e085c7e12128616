#include "cli/frames/picture_file.h"

#include <OpenEXR/ImfChannelList.h>

#include "cli/base/files.h"
#include "cli/frames/display.h"
#include "cli/frames/write_exr.h"

namespace dcli {

void WritePicture(const std::string& path, const std::shared_ptr<kvhost::Image>& image, bool alpha, SampleType type,
                  const std::vector<float>* depth, int png_compression) {
    const std::string format = CheckOutputKind(path);
    Picture pic;
    pic.has_alpha = alpha;
    pic.type = type;
    // Integer pictures (the demo's) hold display values, written as they
    // are and said in no space; float ones linear light.
    const bool integer = type == SampleType::U8 || type == SampleType::U16;
    pic.linear = !integer;
    pic.colour = integer ? ColourTag{"", "made in code", true} : ColourTag{"linear", "made in code"};
    if (format != "openexr") {
        WriteOptions o;
        o.png_compression = png_compression;
        o.output_colorspace = integer ? "" : "linear";  // the values are written as they are
        if (type == SampleType::Half || type == SampleType::Float) o.output_bits = 16;
        WriteDisplay(path, format, pic, *image, o);
        return;
    }
    Frame frame;
    pic.width = image->width(), pic.height = image->height();
    ExrPartOut part = ColourPart(frame, pic, {image, DataWindowOf(pic), {}}, false);  // a render of itself
    if (depth && depth->size() == size_t(image->width()) * size_t(image->height())) {
        part.header.channels().insert("Z", Imf::Channel(Imf::FLOAT));
        part.given["Z"] = SamplesOf(*depth, image->width(), image->height());
    }
    WriteThroughTemporary(path, [&](FileSink& sink) { WriteExr(sink, path, nullptr, {part}); });
}

}  // namespace dcli
