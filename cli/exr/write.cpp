// OpenEXR output with the input's structure: a part nothing changed in is
// copied chunk by chunk, a part whose colour was rendered is written again
// with its other channels as stored, each in its own type.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfTiledInputPart.h>
#include <OpenEXR/ImfTiledOutputPart.h>

#include <OpenEXR/ImfIO.h>


#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "cli/base/error.h"
#include "cli/exr/core/error.h"
#include "cli/exr/core/samples.h"
#include "cli/exr/core/write.h"
#include "cli/exr/exr.h"

namespace dcli {
namespace {

// The library's stream over the output's sink: the library writes the
// offset tables as the file object closes, where it cannot report a
// failure, so the sink keeps the failure for after.
class SinkStream : public Imf::OStream {
public:
    SinkStream(FileSink& sink, const std::string& name) : Imf::OStream(name.c_str()), sink_(sink) {}
    void write(const char c[], int n) override {
        if (!sink_.Write(c, size_t(n))) throw std::runtime_error(sink_.Problem());
    }
    uint64_t tellp() override { return sink_.position(); }
    void seekp(uint64_t pos) override { sink_.Seek(pos); }

private:
    FileSink& sink_;
};

size_t TypeBytes(Imf::PixelType t) { return t == Imf::HALF ? 2 : 4; }

// A part's channels in memory: given ones as floats, the rest as stored.
struct PartBuffer {
    Imf::FrameBuffer fb;       // every channel, as written
    Imf::FrameBuffer from_input;  // the channels read from the input as stored
    std::vector<std::vector<char>> stored;
};

void Fill(PartBuffer& buf, const Imf::Header& h, const ExrPartOut& part, bool as_stored,
          const std::map<std::string, std::vector<char>>* kept) {
    const Imath::Box2i& dw = h.dataWindow();
    const int64_t w = int64_t(dw.max.x) - dw.min.x + 1, ht = int64_t(dw.max.y) - dw.min.y + 1;
    for (auto c = h.channels().begin(); c != h.channels().end(); ++c) {
        auto given = part.given.find(c.name());
        if (given != part.given.end()) {
            const FloatSamples& v = given->second;
            if (int64_t(v.width) != w || int64_t(v.height) != ht)
                throw Error("", std::string("channel ") + c.name() + " has the wrong size");
            const Imf::PixelType type = c.channel().type;
            if (type == Imf::FLOAT) {  // read by the library where the samples lie
                buf.fb.insert(c.name(), Imf::Slice::Make(type, v.first, dw, v.x_stride * sizeof(float),
                                                         v.y_stride * sizeof(float)));
                continue;
            }
            // The library writes a channel only from samples of its own type.
            const size_t row = size_t(w) * TypeBytes(type);
            buf.stored.emplace_back(row * size_t(ht));
            auto* to = reinterpret_cast<uint8_t*>(buf.stored.back().data());
            for (int y = 0; y < v.height; ++y)
                exr::FloatsToSamples<exr::kStoredOrder>(exr::PixelTypeOf(type), &v.at(0, y), v.x_stride,
                                                        size_t(v.width), to + size_t(y) * row);
            buf.fb.insert(c.name(), Imf::Slice::Make(type, buf.stored.back().data(), dw));
        } else if (as_stored) {
            const Imf::Channel& ch = c.channel();
            const size_t bytes = TypeBytes(ch.type);
            const size_t cw = size_t(w / ch.xSampling), chh = size_t(ht / ch.ySampling);
            if (kept) {
                // Decoded when the frame was read: passed on as it was.
                auto k = kept->find(c.name());
                if (k != kept->end() && k->second.size() == cw * chh * bytes) {
                    buf.fb.insert(c.name(), Imf::Slice::Make(ch.type, k->second.data(), dw, bytes, cw * bytes,
                                                             ch.xSampling, ch.ySampling));
                    continue;
                }
            }
            buf.stored.emplace_back(cw * chh * bytes);
            const Imf::Slice slice =
                Imf::Slice::Make(ch.type, buf.stored.back().data(), dw, bytes, cw * bytes, ch.xSampling, ch.ySampling);
            buf.fb.insert(c.name(), slice);
            buf.from_input.insert(c.name(), slice);
        } else {
            throw Error("", std::string("no pixels for channel ") + c.name());
        }
    }
}

}  // namespace

Imf::Header HeaderWithout(const Imf::Header& from, const std::vector<std::string>& names) {
    Imf::Header h;
    for (auto a = from.begin(); a != from.end(); ++a)
        if (std::find(names.begin(), names.end(), a.name()) == names.end()) h.insert(a.name(), a.attribute());
    return h;
}

Imf::Header FlatHeader(const Imf::Header& from) {
    // Chunk counts and the deep attributes no longer hold, nor a preview of the old colour.
    Imf::Header h = HeaderWithout(from, {"version", "chunkCount", "maxSamplesPerPixel", "preview"});
    const bool tiled = h.hasType() && (h.type() == Imf::TILEDIMAGE || h.type() == Imf::DEEPTILE);
    if (h.hasType()) h.setType(tiled ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
    if (tiled && h.hasTileDescription()) {
        Imf::TileDescription t = h.tileDescription();
        t.mode = Imf::ONE_LEVEL;  // only the full-size level is written
        h.setTileDescription(t);
    }
    return h;
}

namespace {

// The channels a part passes on as stored: its own, or the input part's
// as decoded when the frame was read; null for none.
const std::map<std::string, std::vector<char>>* KeptFor(const ExrPartOut& part, const ExrFile* input) {
    if (!part.stored.empty()) return &part.stored;
    if (part.source < 0 || !input || input->deep(part.source)) return nullptr;
    auto k = input->stored.find(part.source);
    return k == input->stored.end() ? nullptr : &k->second;
}

bool CopiedAsItIs(const ExrPartOut& part, const ExrFile* input) {
    return part.source >= 0 && input && !input->deep(part.source) && part.given.empty();
}

// Where each channel of a part to encode comes from for the core's writer:
// the given floats, or the samples kept as stored when the frame was read.
// Empty when a channel has neither (the C++ library then reads it).
std::map<std::string, exr::ChannelSource> CoreSources(const Imf::Header& h, const ExrPartOut& part,
                                                      const ExrFile* input) {
    const std::map<std::string, std::vector<char>>* kept = KeptFor(part, input);
    const size_t pixels = size_t(h.dataWindow().max.x - h.dataWindow().min.x + 1) *
                          size_t(h.dataWindow().max.y - h.dataWindow().min.y + 1);
    std::map<std::string, exr::ChannelSource> sources;
    for (auto c = h.channels().begin(); c != h.channels().end(); ++c) {
        if (auto g = part.given.find(c.name()); g != part.given.end()) {
            sources[c.name()] = exr::ChannelSource::Floats(g->second.first, g->second.x_stride, g->second.y_stride);
            continue;
        }
        auto k = kept ? kept->find(c.name()) : std::map<std::string, std::vector<char>>::const_iterator();
        if (!kept || k == kept->end() || k->second.size() != pixels * TypeBytes(c.channel().type)) return {};
        sources[c.name()] = exr::ChannelSource::Stored(k->second.data());
    }
    return sources;
}

// The whole file through OpenEXR's C core, when it writes every part:
// untouched parts copied chunk by chunk, the others encoded on the host's
// pool (ZIP and ZIPS through libdeflate), the chunks in order so that the
// bytes are the same whatever the threads. False, with nothing written,
// when a part needs the C++ library.
bool WrittenThroughCore(FileSink& sink, const std::string& shown, ExrFile* input,
                        const std::vector<ExrPartOut>& parts, const std::vector<Imf::Header>& headers) {
    std::vector<std::map<std::string, exr::ChannelSource>> sources(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        if (CopiedAsItIs(parts[i], input)) {
            if (CoderFor(headers[i], Use::Copied) != Coder::Core) return false;
            continue;
        }
        if (CoderFor(headers[i], Use::Encoded) != Coder::Core) return false;
        sources[i] = CoreSources(headers[i], parts[i], input);
        if (sources[i].empty()) return false;
    }
    try {
        exr::CoreWriter out(sink, shown, headers);
        for (size_t i = 0; i < parts.size(); ++i) {
            if (CopiedAsItIs(parts[i], input))
                out.CopyPart(int(i), CoreOf(*input).context(), parts[i].source);
            else
                out.WritePart(int(i), sources[i], CoreThreads());
        }
        out.Finish(false);  // the output's commit syncs it
    } catch (const exr::CoreError& e) {
        throw Error(shown, WithoutSubject(e.what(), shown));
    }
    return true;
}

}  // namespace

void WriteExr(FileSink& sink, const std::string& shown, ExrFile* input, const std::vector<ExrPartOut>& parts) {
    // A part copied as it is must decode: a damaged chunk is said, not passed on.
    for (const ExrPartOut& p : parts)
        if (CopiedAsItIs(p, input)) CheckPartDecodes(*input, p.source);
    std::vector<Imf::Header> headers;
    for (const ExrPartOut& p : parts) {
        headers.push_back(p.header);
        if (!headers.back().hasType()) headers.back().setType(Imf::SCANLINEIMAGE);
    }
    if (WrittenThroughCore(sink, shown, input, parts, headers)) return;
    StartLibraryThreads();
    SinkStream stream(sink, shown);
    try {
        std::unique_ptr<Imf::MultiPartInputFile> in;
        if (input) in = std::make_unique<Imf::MultiPartInputFile>(input->path.c_str());
        Imf::MultiPartOutputFile out(stream, headers.data(), int(headers.size()));
        for (int i = 0; i < int(parts.size()); ++i) {
            const ExrPartOut& part = parts[size_t(i)];
            const Imf::Header& h = out.header(i);
            const bool tiled = h.hasType() && h.type() == Imf::TILEDIMAGE;
            const bool from_source = part.source >= 0 && input && !input->deep(part.source);
            if (from_source && part.given.empty()) {
                if (tiled) {
                    Imf::TiledOutputPart o(out, i);
                    Imf::TiledInputPart src(*in, part.source);
                    o.copyPixels(src);
                } else {
                    Imf::OutputPart o(out, i);
                    Imf::InputPart src(*in, part.source);
                    o.copyPixels(src);
                }
                continue;
            }
            PartBuffer buf;
            Fill(buf, h, part, from_source || !part.stored.empty(), KeptFor(part, input));
            if (from_source && buf.from_input.begin() != buf.from_input.end()) {
                Imf::InputPart src(*in, part.source);
                src.setFrameBuffer(buf.from_input);
                const Imath::Box2i& dw = src.header().dataWindow();
                src.readPixels(dw.min.y, dw.max.y);
            }
            if (tiled) {
                Imf::TiledOutputPart o(out, i);
                o.setFrameBuffer(buf.fb);
                o.writeTiles(0, o.numXTiles(0) - 1, 0, o.numYTiles(0) - 1, 0);
            } else {
                Imf::OutputPart o(out, i);
                o.setFrameBuffer(buf.fb);
                const Imath::Box2i& dw = h.dataWindow();
                o.writePixels(dw.max.y - dw.min.y + 1);
            }
        }
    } catch (const Error& e) {
        throw Error(shown, WithoutSubject(e.what(), ""));
    } catch (const std::exception& e) {
        if (sink.error()) throw Error(shown, sink.Problem());
        throw Error(shown, std::string("writing failed: ") + e.what());
    }
    // The offset tables are written as the file object goes.
    if (sink.error()) throw Error(shown, sink.Problem());
}

}  // namespace dcli
