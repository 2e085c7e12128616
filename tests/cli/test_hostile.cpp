// The command's readers against files made to hurt them: headers that ask
// for absurd sizes, and a bounded, seeded mutation run over small PNG,
// TIFF and EXR files. Every one must end in a clean refusal or a render:
// no signal, one line naming the file, no success on a truncated file, no
// large allocation, and the input as it was.
#include <gtest/gtest.h>
#include <zlib.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/spawn.h"

namespace fs = std::filesystem;
using namespace testing_kv;

namespace {

using Bytes = std::string;

void Put(const fs::path& p, const Bytes& b) { std::ofstream(p, std::ios::binary) << b; }

struct Outcome {
    bool exited = false;  // false: ended by a signal
    int status = -1;
    long max_rss_kib = 0;
    std::string err;
};

// Runs the command on `input` into `output`, as a process of its own.
Outcome RenderFile(const fs::path& input, const fs::path& output, const std::vector<std::string>& extra = {}) {
    const fs::path err = output.string() + ".stderr";
    std::vector<std::string> args = {DEFOCARA_CLI_PATH, "render", input.string(), output.string(), "-q",
                                     "--max-radius", "3", "--focal-plane", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    // A sanitizer's report is a failure of its own, not a clean refusal.
    Child render(args, {.env = {"ASAN_OPTIONS=exitcode=86", "UBSAN_OPTIONS=exitcode=86"}, .stderr_file = err.string()});
    const ChildEnd end = render.Wait();
    Outcome o;
    o.exited = end.exited;
    o.status = end.exited ? end.status : -end.signal;
    o.max_rss_kib = end.max_rss_kib;
    o.err = Slurp(err);
    fs::remove(err);
    return o;
}

// A failure is one line, naming the file the user named.
void ExpectCleanRefusal(const Outcome& o, const fs::path& input) {
    EXPECT_TRUE(o.exited) << "ended by signal " << -o.status;
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err.rfind("defocara: " + input.string() + ": ", 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

// A folder of its own for each test, as the command's other tests have.
using Hostile = CliTest;

// ---------------------------------------------------------------- makers

void PutBig(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b += char((v >> s) & 0xff);
}

Bytes PngChunk(const char* type, const Bytes& data) {
    Bytes c;
    PutBig(c, uint32_t(data.size()));
    const Bytes body = std::string(type, 4) + data;
    c += body;
    PutBig(c, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    return c;
}

// A PNG whose header claims `w` x `h` with a few hundred bytes of data.
Bytes ClaimingPng(uint32_t w, uint32_t h, int bit_depth = 8, int colour_type = 6) {
    Bytes ihdr;
    PutBig(ihdr, w);
    PutBig(ihdr, h);
    ihdr += char(bit_depth);
    ihdr += char(colour_type);
    ihdr += std::string(3, '\0');
    Bytes raw(200, '\0');
    Bytes z(compressBound(uLong(raw.size())), '\0');
    uLongf zn = uLongf(z.size());
    compress(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
    z.resize(zn);
    return "\x89PNG\r\n\x1a\n" + PngChunk("IHDR", ihdr) + PngChunk("IDAT", z) + PngChunk("IEND", "");
}

// A small image through the image library, as a real file of that kind.
Bytes Made(const fs::path& dir, const std::string& name, OIIO::TypeDesc type, int channels,
           const std::string& compression = "", bool with_z = false, const std::string& comment = "") {
    const int w = 24, h = 16;
    OIIO::ImageSpec ispec(w, h, channels + (with_z ? 1 : 0), type);
    if (with_z) {
        ispec.channelnames.back() = "Z";
        ispec.channelformats.assign(size_t(ispec.nchannels), type);
        ispec.channelformats.back() = OIIO::TypeDesc::FLOAT;
    }
    if (!compression.empty()) ispec.attribute("compression", compression);
    if (!comment.empty()) ispec.attribute("ImageDescription", comment);
    std::vector<float> px(size_t(w) * h * size_t(ispec.nchannels));
    for (size_t i = 0; i < px.size(); ++i) px[i] = float((i * 37) % 101) / 100.f + ((i % ispec.nchannels) == size_t(channels) ? 5.f : 0.f);
    const fs::path p = dir / name;
    auto out = OIIO::ImageOutput::create(p.string());
    EXPECT_TRUE(out && out->open(p.string(), ispec) && out->write_image(OIIO::TypeDesc::FLOAT, px.data()) &&
                out->close());
    return Slurp(p);
}

// The bytes of an EXR header attribute's value (after name, type, size).
size_t ExrAttribute(const Bytes& exr, const std::string& name) {
    const std::string key = name + '\0';
    const size_t at = exr.find(key, 8);
    if (at == std::string::npos) return 0;
    const size_t type_end = exr.find('\0', at + key.size());
    return type_end + 1 + 4;
}

void PutInt(Bytes& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }

// A little-endian TIFF's first-directory tag value (SHORT or LONG), set.
void SetTiffTag(Bytes& t, uint16_t tag, uint32_t value) {
    uint32_t ifd = 0;
    std::memcpy(&ifd, &t[4], 4);
    uint16_t n = 0;
    std::memcpy(&n, &t[ifd], 2);
    for (uint16_t i = 0; i < n; ++i) {
        const size_t e = ifd + 2 + size_t(i) * 12;
        uint16_t id = 0, type = 0;
        std::memcpy(&id, &t[e], 2);
        std::memcpy(&type, &t[e + 2], 2);
        if (id != tag) continue;
        if (type == 3) {
            const uint16_t v16 = uint16_t(std::min<uint32_t>(value, 65535));
            std::memcpy(&t[e + 8], &v16, 2);
        } else {
            std::memcpy(&t[e + 8], &value, 4);
        }
    }
}

// ---------------------------------------------------------------- headers

// Headers that ask for more than any frame could need, or for nothing.
// Refused from the header, before the pixels are allocated.
TEST_F(Hostile, HeadersAskingTooMuchAreRefusedBeforeAllocating) {
    struct Case {
        std::string name;
        Bytes bytes;
    };
    std::vector<Case> cases = {
        {"30000x30000.png", ClaimingPng(30000, 30000)},
        {"65535x65535-16bit.png", ClaimingPng(65535, 65535, 16)},
        {"1x2147483647.png", ClaimingPng(1, 2147483647u)},
        {"2147483647x1.png", ClaimingPng(2147483647u, 1, 16, 2)},
        {"0x0.png", ClaimingPng(0, 0)},
    };
    const Bytes exr = Made(dir, "seed.exr", OIIO::TypeDesc::HALF, 4, "zip", true);
    const size_t data = ExrAttribute(exr, "dataWindow"), display = ExrAttribute(exr, "displayWindow");
    ASSERT_GT(data, 0u);
    ASSERT_GT(display, 0u);
    auto exr_window = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1, bool both) {
        Bytes b = exr;
        for (size_t at : both ? std::vector<size_t>{data, display} : std::vector<size_t>{data}) {
            PutInt(b, at, x0);
            PutInt(b, at + 4, y0);
            PutInt(b, at + 8, x1);
            PutInt(b, at + 12, y1);
        }
        return b;
    };
    cases.push_back({"15000x15000.exr", exr_window(0, 0, 14999, 14999, true)});
    cases.push_back({"data-window-huge.exr", exr_window(-2000000000, -2000000000, 2000000000, 2000000000, false)});
    cases.push_back({"data-window-reversed.exr", exr_window(10, 10, 0, 0, false)});
    cases.push_back({"one-row-2g-wide.exr", exr_window(0, 0, 2147483646, 0, true)});
    // A string attribute declaring 2 GB in a file of a few hundred bytes.
    Bytes commented = Made(dir, "seed-comment.exr", OIIO::TypeDesc::HALF, 4, "zip", true, "a note");
    const size_t comment = ExrAttribute(commented, "comments");
    ASSERT_GT(comment, 0u);
    PutInt(commented, comment - 4, INT32_MAX);
    cases.push_back({"comment-2g.exr", commented});
    // An uncompressed part of 100663297 x 1 in a file of a few hundred bytes:
    // its pixels cannot be in it (1.6 GB was taken before the refusal).
    {
        const Bytes none = Made(dir, "seed-none.exr", OIIO::TypeDesc::HALF, 4, "none", true);
        Bytes b = none;
        for (const char* window : {"dataWindow", "displayWindow"}) {
            const size_t at = ExrAttribute(none, window);
            ASSERT_GT(at, 0u);
            PutInt(b, at, 0), PutInt(b, at + 4, 0), PutInt(b, at + 8, 100663296), PutInt(b, at + 12, 0);
        }
        cases.push_back({"uncompressed-100663297x1.exr", b});
    }
    const Bytes tiff = Made(dir, "seed.tif", OIIO::TypeDesc::UINT8, 3, "none");
    for (const auto& [w, h] : {std::pair{40000u, 40000u}, {4294967295u, 1u}, {1u, 4294967295u}}) {
        Bytes b = tiff;
        SetTiffTag(b, 256, w);
        SetTiffTag(b, 257, h);
        cases.push_back({std::to_string(w) + "x" + std::to_string(h) + ".tif", b});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir / c.name, out = dir / "out.exr";
        Put(in, c.bytes);
        const Outcome o = RenderFile(in, out);
        ExpectCleanRefusal(o, in);
        EXPECT_LT(o.max_rss_kib, 400 * 1024) << "a large allocation";
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(Slurp(in), c.bytes);
    }
}

// The limit is the user's to set; the message gives the size asked for.
TEST_F(Hostile, TheMemoryLimitIsTheUsers) {
    const fs::path in = dir / "in.exr", out = dir / "out.exr";
    Put(in, Made(dir, "in.exr", OIIO::TypeDesc::HALF, 4, "zip", true));
    const Outcome refused = RenderFile(in, out, {"--max-memory", "1K"});
    ExpectCleanRefusal(refused, in);
    EXPECT_NE(refused.err.find("needs about"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--max-memory"), std::string::npos) << refused.err;
    const Outcome rendered = RenderFile(in, out, {"--max-memory", "64M"});
    EXPECT_EQ(rendered.status, 0) << rendered.err;
}

// A real attribute's copies count against the limit: a header of an 8 MB
// comment is held about 13 times over by the readers and the writer (a
// 100 MB one took 1.19 GB under --max-memory 256M, and passed). Within a
// limit that holds them, the attribute comes back as it went in.
TEST_F(Hostile, TheCopiesOfARealAttributeCountAgainstTheLimit) {
    const std::string note(8 << 20, 'n');
    const fs::path in = dir / "noted.exr", out = dir / "out.exr";
    Put(in, Made(dir, "noted.exr", OIIO::TypeDesc::HALF, 4, "zip", true, note));
    const Outcome refused = RenderFile(in, out, {"--max-memory", "64M"});
    ExpectCleanRefusal(refused, in);
    EXPECT_NE(refused.err.find(": its header's attributes take 8.0 MB, about 104.0 MB with the copies reading and "
                               "writing make, more than the 64.0 MB allowed (--max-memory)"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(out));
    const Outcome rendered = RenderFile(in, out, {"--max-memory", "512M"});
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    auto read = OIIO::ImageInput::open(out.string());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->spec().get_string_attribute("ImageDescription"), note);
}

// ---------------------------------------------------------------- colour metadata

// A gamma no picture is encoded with (a gAMA of 0x7fffffff read as
// Gamma0.0 made every value 1, a gAMA of 1 every value 0): taken as no tag,
// with a warning, so the frame comes out as the untagged one does.
TEST_F(Hostile, AbsurdGammasAreTakenAsNoTag) {
    const Bytes plain = Made(dir, "plain.png", OIIO::TypeDesc::UINT8, 3);
    Made(dir, "z.exr", OIIO::TypeDesc::FLOAT, 0, "zip", true);
    const std::vector<std::string> depth = {"--depth", (dir / "z.exr").string()};
    ASSERT_EQ(RenderFile(dir / "plain.png", dir / "plain-out.exr", depth).status, 0);
    const Bytes untagged = Slurp(dir / "plain-out.exr");
    for (const auto& [gama, said] : {std::pair{0x7fffffffu, "(21475) says gamma 4.66e-05"},
                                     std::pair{1u, "(1e-05) says gamma 1e+05"}}) {
        SCOPED_TRACE(said);
        Bytes value;
        PutBig(value, gama);
        const fs::path in = dir / "absurd.png", out = dir / "out.exr";  // in linear light
        Put(in, plain.substr(0, 33) + PngChunk("gAMA", value) + plain.substr(33));  // after IHDR
        const Outcome o = RenderFile(in, out, depth);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.err.find("defocara: warning: " + in.string() + ": its gAMA chunk " + said +
                             ", outside 0.2 to 5; taken as no tag: sRGB (8-bit PNG, by convention)\n"),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(Slurp(out), untagged);
    }
}

// ---------------------------------------------------------------- mutants

// A few hundred mutants of small real files, from a fixed seed: cut short
// (inside the pixel data) or with bytes overwritten. A cut file never
// renders; every refusal is clean; nothing ends in a signal.
TEST_F(Hostile, MutatedFilesNeverCrashOrPassForWhole) {
    struct Seed {
        std::string name;
        Bytes bytes;
    };
    const std::vector<Seed> seeds = {
        {"rgba8.png", Made(dir, "rgba8.png", OIIO::TypeDesc::UINT8, 4)},
        {"gray16.png", Made(dir, "gray16.png", OIIO::TypeDesc::UINT16, 1)},
        {"rgb8-lzw.tif", Made(dir, "rgb8-lzw.tif", OIIO::TypeDesc::UINT8, 3, "lzw")},
        {"rgba16-none.tif", Made(dir, "rgba16-none.tif", OIIO::TypeDesc::UINT16, 4, "none")},
        {"float-zip.tif", Made(dir, "float-zip.tif", OIIO::TypeDesc::FLOAT, 3, "zip")},
        {"half-zip.exr", Made(dir, "half-zip.exr", OIIO::TypeDesc::HALF, 4, "zip", true)},
        {"float-piz.exr", Made(dir, "float-piz.exr", OIIO::TypeDesc::FLOAT, 3, "piz", true)},
        {"half-rle.exr", Made(dir, "half-rle.exr", OIIO::TypeDesc::HALF, 4, "rle", true)},
    };
    struct Mutant {
        fs::path path;
        Bytes bytes;
        bool cut;
    };
    std::mt19937 rng(20261224);
    std::vector<Mutant> mutants;
    for (const Seed& s : seeds) {
        const size_t n = s.bytes.size();
        for (int i = 0; i < 40; ++i) {
            Mutant m;
            m.cut = i % 2 == 0;
            m.bytes = s.bytes;
            if (m.cut) {
                // Somewhere from the start to past the last pixel's data (the
                // last 20 bytes hold a format's trailer at most).
                m.bytes.resize(std::uniform_int_distribution<size_t>(0, n - 21)(rng));
            } else {
                const int flips = std::uniform_int_distribution<int>(1, 8)(rng);
                for (int f = 0; f < flips; ++f)
                    m.bytes[std::uniform_int_distribution<size_t>(0, n - 1)(rng)] = char(rng() & 0xff);
            }
            m.path = dir / (std::to_string(i) + "." + s.name);
            Put(m.path, m.bytes);
            mutants.push_back(std::move(m));
        }
    }
    // Several at a time: each is a process of its own.
    const size_t parallel = std::max(2u, std::thread::hardware_concurrency() / 2);
    std::vector<Outcome> outcomes(mutants.size());
    for (size_t start = 0; start < mutants.size(); start += parallel) {
        std::vector<std::future<Outcome>> batch;
        for (size_t i = start; i < std::min(mutants.size(), start + parallel); ++i)
            batch.push_back(std::async(std::launch::async, RenderFile, mutants[i].path,
                                       fs::path(mutants[i].path.string() + ".out.exr"), std::vector<std::string>{}));
        for (size_t i = 0; i < batch.size(); ++i) outcomes[start + i] = batch[i].get();
    }
    int refused = 0, rendered = 0;
    for (size_t i = 0; i < mutants.size(); ++i) {
        const Mutant& m = mutants[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(m.path.filename().string() + (m.cut ? " (cut)" : " (overwritten)"));
        ASSERT_TRUE(o.exited) << "ended by signal " << -o.status;
        if (m.cut || o.status != 0) {
            ExpectCleanRefusal(o, m.path);
            EXPECT_FALSE(fs::exists(m.path.string() + ".out.exr"));
            ++refused;
        } else {
            ++rendered;
        }
        EXPECT_EQ(Slurp(m.path), m.bytes);
    }
    std::printf("%zu mutants: %d refused, %d rendered\n", mutants.size(), refused, rendered);
}

}  // namespace
