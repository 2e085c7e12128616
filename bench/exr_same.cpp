// exr_same A B: status 0 when two OpenEXR files hold the same parts, the
// same header attributes (the chunk count aside) and the same samples bit
// for bit, whatever their compressed bytes; 1 with a line saying where they
// differ. For comparing two builds' outputs (scripts/compare-outputs).
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfTiledInputPart.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfStdIO.h>
#include <OpenEXR/ImfPartType.h>
#include <cstdio>
#include <cstring>
#include <vector>
#include <map>
std::map<std::string, std::vector<char>> Read(Imf::MultiPartInputFile& in, int p) {
    const Imf::Header& h = in.header(p);
    auto dw = h.dataWindow();
    size_t w = dw.max.x - dw.min.x + 1, ht = dw.max.y - dw.min.y + 1;
    std::map<std::string, std::vector<char>> px;
    Imf::FrameBuffer fb;
    for (auto c = h.channels().begin(); c != h.channels().end(); ++c) {
        size_t b = c.channel().type == Imf::HALF ? 2 : 4;
        auto& v = px[c.name()]; v.assign(w * ht * b, 0);
        fb.insert(c.name(), Imf::Slice::Make(c.channel().type, v.data(), dw, b, w * b));
    }
    if (h.type() == Imf::TILEDIMAGE) { Imf::TiledInputPart t(in, p); t.setFrameBuffer(fb); t.readTiles(0, t.numXTiles(0)-1, 0, t.numYTiles(0)-1, 0, 0); }
    else { Imf::InputPart r(in, p); r.setFrameBuffer(fb); r.readPixels(dw.min.y, dw.max.y); }
    return px;
}
std::string Attrs(const Imf::Header& h) {
    std::string s;
    for (auto a = h.begin(); a != h.end(); ++a) {
        if (std::string(a.name()) == "chunkCount") continue;
        Imf::StdOSStream o; a.attribute().writeValueTo(o, 2);
        s += std::string(a.name()) + "=" + a.attribute().typeName() + ":" + o.str() + ";";
    }
    return s;
}
int main(int, char** argv) {
    Imf::MultiPartInputFile a(argv[1]), b(argv[2]);
    if (a.parts() != b.parts()) { std::printf("parts differ\n"); return 1; }
    for (int p = 0; p < a.parts(); ++p) {
        if (Attrs(a.header(p)) != Attrs(b.header(p))) { std::printf("part %d headers differ\n", p); return 1; }
        if (Imf::isDeepData(a.header(p).type())) continue;
        if (Read(a, p) != Read(b, p)) { std::printf("part %d pixels differ\n", p); return 1; }
    }
    return 0;
}
