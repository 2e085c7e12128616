// What the tests of OpenEXR's C core (cli/exr/core/) share: parts made with
// a rendered frame's texture and the values codecs get wrong, written and
// read by the C++ library and by the core, as stored or as floats.
#pragma once

#include <Imath/ImathBox.h>
#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfCheckFile.h>
#include <OpenEXR/ImfConvert.h>
#include <OpenEXR/ImfDeepFrameBuffer.h>
#include <OpenEXR/ImfDeepScanLineOutputPart.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfTiledOutputPart.h>
#include <sys/mount.h>
#include <unistd.h>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cli/base/files.h"
#include "cli/exr/core/error.h"
#include "cli/exr/core/part.h"
#include "cli/exr/core/read.h"
#include "cli/exr/core/samples.h"
#include "cli/exr/core/write.h"
#include "cli/exr/exr.h"
#include "tests/support/folder.h"

namespace core_files {

namespace fs = std::filesystem;
using namespace dcli::exr;
using Box = Imath::Box2i;
inline Box Rect(int x0, int y0, int x1, int y1) { return Box(Imath::V2i(x0, y0), Imath::V2i(x1, y1)); }

// Every channel of a part as stored: its samples in their own type, rows of
// the data window one after another (ChannelTarget::Stored's layout).
using Stored = std::map<std::string, std::vector<char>>;
// Every channel as floats, over the data window.
using Floats = std::map<std::string, std::vector<float>>;

// A file made the way the command makes its outputs: written through a
// temporary's descriptor and put in place by Commit, so that one a writer
// did not finish is never seen.
struct Output {
    explicit Output(const std::string& path) : pending(path), fd(pending.Create()), sink(fd) {}
    ~Output() { close(fd); }
    void Commit() { pending.Commit(); }
    dcli::PendingOutput pending;
    int fd;
    dcli::FileSink sink;
};

// ---------------------------------------------------------------- fixtures

struct PartMade {
    Box window;
    std::vector<std::pair<std::string, Imf::PixelType>> channels;
    Imf::Compression compression = Imf::ZIP_COMPRESSION;
    int tile = 0;  // > 0: tiles this size, one level
    std::string name{};
};

inline const std::vector<std::pair<std::string, Imf::PixelType>> kFrameChannels = {
    {"A", Imf::HALF}, {"B", Imf::HALF}, {"G", Imf::HALF}, {"R", Imf::HALF}, {"Z", Imf::FLOAT}, {"id", Imf::UINT}};

inline Imf::Header HeaderOf(const PartMade& p) {
    Imf::Header h(p.window, p.window);
    h.compression() = p.compression;
    h.setType(p.tile > 0 ? Imf::TILEDIMAGE : Imf::SCANLINEIMAGE);
    if (p.tile > 0) h.setTileDescription(Imf::TileDescription(unsigned(p.tile), unsigned(p.tile), Imf::ONE_LEVEL));
    if (!p.name.empty()) h.setName(p.name);
    for (const auto& [name, type] : p.channels) h.channels().insert(name, Imf::Channel(type));
    return h;
}

inline size_t Bytes(Imf::PixelType t) { return t == Imf::HALF ? 2 : 4; }
inline size_t Width(const Imf::Header& h) { return size_t(h.dataWindow().max.x - h.dataWindow().min.x + 1); }
inline size_t Height(const Imf::Header& h) { return size_t(h.dataWindow().max.y - h.dataWindow().min.y + 1); }

// Samples with a rendered frame's texture (gradients, a fine pattern) and,
// here and there, the values codecs get wrong: infinities, NaNs with a
// payload, denormals, negative zero, the largest whole numbers.
inline Stored Texture(const Imf::Header& h, int seed) {
    Stored s;
    const size_t w = Width(h), ht = Height(h);
    int c = seed;
    for (auto ch = h.channels().begin(); ch != h.channels().end(); ++ch, ++c) {
        const Imf::PixelType type = ch.channel().type;
        std::vector<char>& v = s[ch.name()];
        v.resize(w * ht * Bytes(type));
        for (size_t y = 0; y < ht; ++y)
            for (size_t x = 0; x < w; ++x) {
                const size_t i = y * w + x;
                const float f = std::sin(float(x) * 0.05f + float(c)) * 4.f + float(y) * 0.03f +
                                float((x * 7 + y * 13 + size_t(c)) % 5) * 0.001f;
                char* at = v.data() + i * Bytes(type);
                if (type == Imf::HALF) {
                    static const uint16_t special[] = {0x7c00, 0xfc00, 0x7e01, 0x7d5a, 0x0001, 0x8000, 0x7bff};
                    const uint16_t bits = i % 97 == 5 ? special[(i / 97) % 7] : Imath::half(f).bits();
                    std::memcpy(at, &bits, 2);
                } else if (type == Imf::FLOAT) {
                    static const uint32_t special[] = {0x7f800000, 0xff800000, 0x7fc01234, 0x7f812345, 0x00000001, 0x80000000};
                    const uint32_t bits = i % 89 == 3 ? special[(i / 89) % 6] : std::bit_cast<uint32_t>(f * 10.f);
                    std::memcpy(at, &bits, 4);
                } else {
                    const uint32_t u = i % 61 == 7 ? 0xffffffffu - uint32_t(i) : uint32_t(i * 2654435761u >> (c % 8));
                    std::memcpy(at, &u, 4);
                }
            }
    }
    return s;
}

// The C++ library writing parts from samples as stored.
inline void WriteWithLibrary(const std::string& path, const std::vector<Imf::Header>& headers, const std::vector<Stored>& parts) {
    Imf::MultiPartOutputFile out(path.c_str(), headers.data(), int(headers.size()));
    for (int p = 0; p < int(headers.size()); ++p) {
        const Imf::Header& h = headers[size_t(p)];
        Imf::FrameBuffer fb;
        for (auto c = h.channels().begin(); c != h.channels().end(); ++c) {
            const size_t b = Bytes(c.channel().type);
            fb.insert(c.name(), Imf::Slice::Make(c.channel().type, parts[size_t(p)].at(c.name()).data(), h.dataWindow(), b,
                                                 b * Width(h)));
        }
        if (h.type() == Imf::TILEDIMAGE) {
            Imf::TiledOutputPart o(out, p);
            o.setFrameBuffer(fb);
            o.writeTiles(0, o.numXTiles(0) - 1, 0, o.numYTiles(0) - 1, 0);
        } else {
            Imf::OutputPart o(out, p);
            o.setFrameBuffer(fb);
            o.writePixels(int(Height(h)));
        }
    }
}

// The C++ library reading a part, as stored or as floats.
inline Imf::Header LibraryHeader(const std::string& path, int part) {
    Imf::MultiPartInputFile in(path.c_str());
    return in.header(part);
}
// Reads every channel of a part into the slice `slice` makes for it.
inline void ReadByLibrary(const std::string& path, int part,
                   const std::function<Imf::Slice(const Imf::Header&, const char*, const Imf::Channel&)>& slice) {
    Imf::MultiPartInputFile in(path.c_str());
    Imf::InputPart p(in, part);
    const Imf::Header& h = p.header();
    Imf::FrameBuffer fb;
    for (auto c = h.channels().begin(); c != h.channels().end(); ++c) fb.insert(c.name(), slice(h, c.name(), c.channel()));
    p.setFrameBuffer(fb);
    p.readPixels(h.dataWindow().min.y, h.dataWindow().max.y);
}
inline Stored StoredByLibrary(const std::string& path, int part) {
    Stored s;
    ReadByLibrary(path, part, [&](const Imf::Header& h, const char* name, const Imf::Channel& c) {
        const size_t b = Bytes(c.type);
        std::vector<char>& v = s[name];
        v.assign(Width(h) * Height(h) * b, 0);
        return Imf::Slice::Make(c.type, v.data(), h.dataWindow(), b, b * Width(h));
    });
    return s;
}
inline Floats FloatsByLibrary(const std::string& path, int part) {
    Floats f;
    ReadByLibrary(path, part, [&](const Imf::Header& h, const char* name, const Imf::Channel&) {
        std::vector<float>& v = f[name];
        v.assign(Width(h) * Height(h), 0.f);
        return Imf::Slice::Make(Imf::FLOAT, v.data(), h.dataWindow(), 4, 4 * Width(h));
    });
    return f;
}

// The library's own checker (its C++ and C core readings both): false when
// it finds nothing wrong.
inline bool LibraryFindsFault(const std::string& path) { return Imf::checkOpenEXRFile(path.c_str(), false, false, true); }

// Ours, writing parts from samples as stored (each file held to the
// library's checker) and reading them back.
inline void WriteWithCore(const std::string& path, const std::vector<Imf::Header>& headers, const std::vector<Stored>& parts,
                   const Threads& threads = {8, {}}) {
    Output file(path);
    CoreWriter out(file.sink, path, headers);
    for (int p = 0; p < int(headers.size()); ++p) {
        std::map<std::string, ChannelSource> sources;
        for (const auto& [name, bytes] : parts[size_t(p)]) sources[name] = ChannelSource::Stored(bytes.data());
        out.WritePart(p, sources, threads);
    }
    out.Finish();
    file.Commit();
    EXPECT_FALSE(LibraryFindsFault(path)) << path;
}
// Reads every channel of a part into the target `target` makes for it.
inline void ReadByCore(const std::string& path, int part, const Threads& threads,
                const std::function<ChannelTarget(const PartLayout&, const ChannelLayout&)>& target) {
    CoreFile file(path);
    const PartLayout l = LayoutOf(file.context(), part, path);
    std::map<std::string, ChannelTarget> targets;
    for (const ChannelLayout& c : l.channels) targets[c.name] = target(l, c);
    ReadPart(file.context(), part, targets, threads);
}
inline Stored StoredByCore(const std::string& path, int part, const Threads& threads = {8, {}}) {
    Stored s;
    ReadByCore(path, part, threads, [&](const PartLayout& l, const ChannelLayout& c) {
        std::vector<char>& v = s[c.name];
        v.assign(size_t(l.width) * size_t(l.height) * size_t(c.bytes), 0);
        return ChannelTarget::Stored(v.data());
    });
    return s;
}
inline Floats FloatsByCore(const std::string& path, int part) {
    Floats f;
    ReadByCore(path, part, {4, {}}, [&](const PartLayout& l, const ChannelLayout& c) {
        std::vector<float>& v = f[c.name];
        v.assign(size_t(l.width) * size_t(l.height), 0.f);
        return ChannelTarget::Floats(v.data(), 1, size_t(l.width));
    });
    return f;
}

// Floats compared bit for bit (NaNs with their payloads).
inline void ExpectSameBits(const Floats& a, const Floats& b) {
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, v] : a) {
        const std::vector<float>& w = b.at(name);
        ASSERT_EQ(v.size(), w.size()) << name;
        EXPECT_EQ(std::memcmp(v.data(), w.data(), v.size() * sizeof(float)), 0) << "channel " << name;
    }
}

inline void PutBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using ExrCore = testing_kv::FolderTest;

}  // namespace core_files
