#include "cli/frames/picture_file.h"

#include <OpenEXR/ImfChannelList.h>

#include "cli/base/files.h"
#include "cli/frames/display.h"
#include "cli/frames/write_exr.h"

namespace dcli {

void WritePicture(const std::string& path, const kvhost::Image& image, bool alpha, SampleType type,
                  const std::vector<float>* depth, int png_compression) {
    const std::string format = CheckOutputKind(path);
    Picture pic;
    pic.has_alpha = alpha;
    pic.type = type;
    pic.encoding = type == SampleType::U8 || type == SampleType::U16 ? Encoding::Unknown : Encoding::Linear;
    if (format != "openexr") {
        WriteOptions o;
        o.png_compression = png_compression;
        o.output_colorspace = "linear";  // the values are written as they are
        if (type == SampleType::Half || type == SampleType::Float) o.output_bits = 16;
        WriteDisplay(path, format, pic, image, o);
        return;
    }
    Frame frame;
    pic.width = image.width(), pic.height = image.height();
    ExrPartOut part = ColourPart(frame, pic, image, false);
    if (depth && depth->size() == size_t(image.width()) * size_t(image.height())) {
        part.header.channels().insert("Z", Imf::Channel(Imf::FLOAT));
        part.given["Z"] = SamplesOf(*depth, image.width(), image.height());
    }
    WriteThroughTemporary(path, [&](const std::string& temp) { WriteExr(temp, path, nullptr, {part}); });
}

}  // namespace dcli
