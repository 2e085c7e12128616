// Whether a render's channels are the samples a part already stores: a part
// whose pixels come out as they went in (the effect at radius 0 copies its
// input) is then copied chunk by chunk, not encoded again, so that a lossy
// compression's loss (DWAA, DWAB) is not taken a second time.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfInputPart.h>

#include <cstring>
#include <vector>

#include "cli/exr/core/samples.h"
#include "cli/exr/exr.h"

namespace dcli {

bool SamplesAsStored(ExrFile& file, int part, const std::map<std::string, FloatSamples>& given) {
    if (file.deep(part) || given.empty()) return false;
    const Imf::Header& h = file.headers[size_t(part)];
    const int w = file.width(part), ht = file.height(part);
    std::map<std::string, std::vector<char>> stored;
    std::map<std::string, exr::ChannelTarget> targets;
    Imf::FrameBuffer fb;
    for (const auto& [name, samples] : given) {
        const Imf::Channel* c = h.channels().findChannel(name);
        if (!c || c->xSampling != 1 || c->ySampling != 1 || samples.width != w || samples.height != ht) return false;
        const size_t bytes = c->type == Imf::HALF ? 2 : 4;
        std::vector<char>& data = stored[name];
        data.assign(size_t(w) * size_t(ht) * bytes, 0);
        targets[name] = exr::ChannelTarget::Stored(data.data());
        fb.insert(name, Imf::Slice::Make(c->type, data.data(), h.dataWindow(), bytes, size_t(w) * bytes));
    }
    try {
        if (CoderFor(h, Use::Read) == Coder::Core) {
            exr::ReadPart(CoreOf(file).context(), part, targets, CoreThreads());
        } else {
            StartLibraryThreads();
            Imf::InputPart in(*file.input, part);
            in.setFrameBuffer(fb);
            in.readPixels(h.dataWindow().min.y, h.dataWindow().max.y);
        }
    } catch (const std::exception& e) {
        throw Damaged(file.path, e);
    }
    // Each row converted as the writer would convert it, against the stored one.
    std::vector<uint8_t> row;
    for (const auto& [name, samples] : given) {
        const Imf::PixelType type = h.channels().findChannel(name)->type;
        const size_t bytes = type == Imf::HALF ? 2 : 4;
        row.resize(size_t(w) * bytes);
        for (int y = 0; y < ht; ++y) {
            exr::FloatsToSamples<exr::kStoredOrder>(exr::PixelTypeOf(type), &samples.at(0, y), samples.x_stride,
                                                    size_t(w), row.data());
            if (std::memcmp(row.data(), stored[name].data() + size_t(y) * row.size(), row.size()) != 0) return false;
        }
    }
    return true;
}

}  // namespace dcli
