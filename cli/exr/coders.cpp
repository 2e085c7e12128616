// What a part's header says it has, for the table at the head of exr.h.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfPartType.h>

#include "cli/exr/exr.h"

namespace dcli {

// The type is read only when the header has one, since type() throws on a missing attribute; a
// part without it counts as not deep.
bool DeepSamples(const Imf::Header& h) { return h.hasType() && Imf::isDeepData(h.type()); }

bool SubsampledChannels(const Imf::Header& h) {
    for (auto c = h.channels().begin(); c != h.channels().end(); ++c)
        if (c.channel().xSampling != 1 || c.channel().ySampling != 1) return true;
    return false;
}

bool TilesOfSeveralLevels(const Imf::Header& h) {
    // Without a type, the tile description alone decides. The check before tileDescription()
    // matters for a part typed as tiled but lacking one, where the call would throw.
    const bool tiled = h.hasType() ? Imf::isTiled(h.type()) : h.hasTileDescription();
    return tiled && h.hasTileDescription() && h.tileDescription().mode != Imf::ONE_LEVEL;
}

bool DecreasingLineOrder(const Imf::Header& h) { return h.lineOrder() == Imf::DECREASING_Y; }

bool DwaCompression(const Imf::Header& h) {
    return h.compression() == Imf::DWAA_COMPRESSION || h.compression() == Imf::DWAB_COMPRESSION;
}

bool Pxr24OrB44Compression(const Imf::Header& h) {
    return h.compression() == Imf::PXR24_COMPRESSION || h.compression() == Imf::B44_COMPRESSION ||
           h.compression() == Imf::B44A_COMPRESSION;
}

Coder CoderFor(const Imf::Header& part, Use use) {
    for (const CoderRule& rule : kCoderRules) {
        const Coder c = use == Use::Read ? rule.read : use == Use::Copied ? rule.copied : rule.encoded;
        // One applicable rule naming Library for this use settles it, whatever the table's order;
        // a rule naming Core never overrules it.
        if (c == Coder::Library && rule.has(part)) return Coder::Library;
    }
    return Coder::Core;
}

}  // namespace dcli
