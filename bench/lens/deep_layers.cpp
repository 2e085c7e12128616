// One deep OpenEXR file from flat layers rendered apart: each layer is a
// depth group of the scene alone (premultiplied colour, alpha and depth on a
// transparent film), and every pixel gets one sample per layer that covers
// it, sorted near to far. So the file holds what lies behind each pixel, as
// a renderer's deep output would, for the lens bench's deep input.
//
//   defocara_deep_layers OUT.exr LAYER.exr...
//
// A layer's channels are found as R, G, B, A, Z or as Blender's multilayer
// names (ViewLayer.Combined.R ... ViewLayer.Depth.Z). A pixel a layer
// covers only in part may have the depth of a ray that missed it (Blender
// writes one ray's depth per pixel, 1e10 for a miss): such a sample takes
// the nearest depth of the same layer within 3 pixels, else it is dropped
// (it then carries under 1e-3 of the layer's alpha, counted and printed).
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfDeepFrameBuffer.h>
#include <OpenEXR/ImfDeepScanLineOutputFile.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfPartType.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr float kMiss = 1e9f;  // Blender's depth where a ray meets nothing is 1e10

struct Layer {
    int width = 0, height = 0;
    std::vector<float> r, g, b, a, z;
};

std::string FindChannel(const Imf::ChannelList& list, const std::string& plain, const std::string& suffix) {
    if (list.findChannel(plain)) return plain;
    for (auto c = list.begin(); c != list.end(); ++c) {
        const std::string name = c.name();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return name;
    }
    throw std::runtime_error("no channel " + plain + " or *" + suffix);
}

Layer ReadLayer(const char* path) {
    Imf::InputFile in(path);
    const Imath::Box2i dw = in.header().dataWindow();
    Layer l;
    l.width = dw.max.x - dw.min.x + 1;
    l.height = dw.max.y - dw.min.y + 1;
    const size_t n = size_t(l.width) * size_t(l.height);
    const Imf::ChannelList& ch = in.header().channels();
    Imf::FrameBuffer fb;
    const struct {
        std::vector<float>* plane;
        const char *plain, *suffix;
    } wanted[] = {{&l.r, "R", ".Combined.R"}, {&l.g, "G", ".Combined.G"}, {&l.b, "B", ".Combined.B"},
                  {&l.a, "A", ".Combined.A"}, {&l.z, "Z", ".Depth.Z"}};
    for (const auto& w : wanted) {
        w.plane->assign(n, 0.f);
        fb.insert(FindChannel(ch, w.plain, w.suffix), Imf::Slice::Make(Imf::FLOAT, w.plane->data(), dw));
    }
    in.setFrameBuffer(fb);
    in.readPixels(dw.min.y, dw.max.y);
    return l;
}

// The layer's own depth nearest to (x, y) within 3 pixels, or kMiss.
float NearestDepth(const Layer& l, int x, int y) {
    float best = kMiss;
    int best_d = 1 << 30;
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) {
            const int xx = x + dx, yy = y + dy;
            if (xx < 0 || yy < 0 || xx >= l.width || yy >= l.height) continue;
            const float z = l.z[size_t(yy) * size_t(l.width) + size_t(xx)];
            const int d = dx * dx + dy * dy;
            if (z < kMiss && d < best_d) best = z, best_d = d;
        }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: defocara_deep_layers OUT.exr LAYER.exr...\n");
        return 2;
    }
    try {
        std::vector<Layer> layers;
        for (int i = 2; i < argc; ++i) layers.push_back(ReadLayer(argv[i]));
        const int w = layers[0].width, h = layers[0].height;
        for (const Layer& l : layers)
            if (l.width != w || l.height != h) throw std::runtime_error("layers of different sizes");
        const size_t n = size_t(w) * size_t(h);

        struct Sample {
            float r, g, b, a, z;
        };
        std::vector<unsigned> counts(n, 0);
        std::vector<std::vector<Sample>> pixels(n);
        double dropped_alpha = 0.0;
        size_t dropped = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t i = size_t(y) * size_t(w) + size_t(x);
                for (const Layer& l : layers) {
                    if (!(l.a[i] > 0.f) && l.r[i] == 0.f && l.g[i] == 0.f && l.b[i] == 0.f) continue;
                    float z = l.z[i];
                    if (!(z < kMiss)) z = NearestDepth(l, x, y);
                    if (!(z < kMiss)) {
                        dropped_alpha = std::max(dropped_alpha, double(l.a[i]));
                        ++dropped;
                        continue;
                    }
                    pixels[i].push_back({l.r[i], l.g[i], l.b[i], l.a[i], z});
                }
                std::sort(pixels[i].begin(), pixels[i].end(),
                          [](const Sample& p, const Sample& q) { return p.z < q.z; });
                counts[i] = unsigned(pixels[i].size());
            }
        if (dropped_alpha >= 1e-3)
            throw std::runtime_error("a covered pixel with no depth near it (alpha " + std::to_string(dropped_alpha) + ")");

        const size_t total = std::accumulate(counts.begin(), counts.end(), size_t(0));
        // Channel planes in sample order, and per pixel a pointer into each.
        const char* names[] = {"R", "G", "B", "A", "Z", "ZBack"};
        std::vector<std::vector<float>> planes(6, std::vector<float>(total));
        std::vector<std::vector<float*>> pointers(6, std::vector<float*>(n));
        size_t at = 0;
        for (size_t i = 0; i < n; ++i) {
            for (int c = 0; c < 6; ++c) pointers[size_t(c)][i] = planes[size_t(c)].data() + at;
            for (const Sample& s : pixels[i]) {
                const float v[6] = {s.r, s.g, s.b, s.a, s.z, s.z};
                for (int c = 0; c < 6; ++c) planes[size_t(c)][at] = v[c];
                ++at;
            }
        }

        Imf::Header header(w, h);
        header.setType(Imf::DEEPSCANLINE);
        header.compression() = Imf::ZIPS_COMPRESSION;
        for (const char* name : names) header.channels().insert(name, Imf::Channel(Imf::FLOAT));
        Imf::DeepScanLineOutputFile out(argv[1], header);
        Imf::DeepFrameBuffer fb;
        fb.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()), sizeof(unsigned),
                                             sizeof(unsigned) * size_t(w)));
        for (int c = 0; c < 6; ++c)
            fb.insert(names[c], Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(pointers[size_t(c)].data()),
                                               sizeof(float*), sizeof(float*) * size_t(w), sizeof(float)));
        out.setFrameBuffer(fb);
        out.writePixels(h);
        std::printf("%s: %dx%d, %zu samples from %zu layers (%.2f a pixel), %zu partial samples without a depth dropped\n",
                    argv[1], w, h, total, layers.size(), double(total) / double(n), dropped);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "defocara_deep_layers: %s\n", e.what());
        return 1;
    }
}
