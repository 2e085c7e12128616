// OpenEXR files read with the OpenEXR library: headers of every part, the
// channels a render needs as floats.
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfThreading.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "cli/base/error.h"
#include "cli/exr/exr.h"
#include "cli/exr/core/error.h"
#include "cli/exr/core/samples.h"
#include "cli/exr/header_check.h"
#include "cli/base/memory.h"
#include "threads/threads.h"

namespace fs = std::filesystem;

namespace dcli {

// The library's thread count is one setting for the whole process, so it is set once, whoever
// comes first; OpenExr and WriteExr both call this before they use the library, and later calls do
// nothing.
void StartLibraryThreads() {
    static std::once_flag once;
    std::call_once(once, [] { Imf::setGlobalThreadCount(threads::ExrPoolThreads()); });
}

// Error takes the path separately, so the path is cut out of the library's own message. The quoted
// form goes first, or removing the bare path would leave empty quotes behind. With path "a.exr",
// "a.exr: part 1: bad" becomes ": part 1: bad", then "part 1: bad", and is shown in brackets; an
// empty rest gets no brackets.
Error Damaged(const std::string& path, const std::exception& e) {
    std::string why = e.what();
    for (const std::string& named : {" \"" + path + "\"", path})
        for (size_t at; (at = why.find(named)) != std::string::npos;) why.erase(at, named.size());
    // The core's "FILE: part 1: rows 16 to 31: ..." without its file.
    if (why.rfind(": ", 0) == 0) why.erase(0, 2);
    return Error(path, "truncated or damaged image data" + (why.empty() ? std::string() : " (" + OneLine(why) + ")"));
}

// Opened at the first need and then kept in the ExrFile, so decoding and the writer's chunk copies
// share one core file. If opening throws, file.core stays null and the next call tries again.
exr::CoreFile& CoreOf(ExrFile& file) {
    if (!file.core) {
        try {
            file.core = std::make_shared<exr::CoreFile>(file.path);
        } catch (const exr::CoreError& e) {
            throw Damaged(file.path, e);
        }
    }
    return *file.core;
}

// The task runner is captured by value because the returned object outlives this function's local.
exr::Threads CoreThreads() {
    const threads::Tasks t = threads::ChunkTasks();
    return {t.count, [t](int tasks, const std::function<void(int)>& task) { t.Run(tasks, task); }};
}

// A part without a type attribute counts as flat; hasType is asked first because type() throws
// when the attribute is missing.
bool ExrFile::deep(int part) const {
    const Imf::Header& h = headers[size_t(part)];
    return h.hasType() && Imf::isDeepData(h.type());
}
// Data window bounds are inclusive, hence the + 1: x from 0 to 1919 is 1920 wide, and x from -10
// to 9 is 20.
int ExrFile::width(int part) const {
    const Imath::Box2i& dw = headers[size_t(part)].dataWindow();
    return dw.max.x - dw.min.x + 1;
}
int ExrFile::height(int part) const {
    const Imath::Box2i& dw = headers[size_t(part)].dataWindow();
    return dw.max.y - dw.min.y + 1;
}

// The plain file checks come first so that a wrong path gets its own message instead of one about
// damaged data. CheckDeclaredSizes runs before the library opens the file, so a throw from it
// stops the open there.
ExrFile OpenExr(const std::string& path) {
    StartLibraryThreads();
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) throw Error(path, "no such file");
    if (fs::is_directory(st)) throw Error(path, "is a folder, not an image");
    if (!std::ifstream(path, std::ios::binary)) throw Error(path, std::string("cannot be read: ") + std::strerror(errno));
    const uint64_t held_header_bytes = CheckDeclaredSizes(path);
    ExrFile f;
    f.path = path;
    f.held_header_bytes = held_header_bytes;
    try {
        f.input = std::make_shared<Imf::MultiPartInputFile>(path.c_str());
        for (int p = 0; p < f.input->parts(); ++p) {
            // A part with missing chunks is refused at opening, before anything is decoded from
            // it.
            if (!f.input->partComplete(p)) throw Error(path, "truncated or damaged image data");
            f.headers.push_back(f.input->header(p));
        }
    } catch (const Error&) {
        // An Error already has its final wording; this handler must stay ahead of the general one,
        // which would word it again through Damaged.
        throw;
    } catch (const std::exception& e) {
        throw Damaged(path, e);
    }
    return f;
}

// Entries follow the order of the headers, so an index here is the part number the readers take.
// Missing optional attributes leave their fields empty.
std::vector<PartChannels> PartsOf(const ExrFile& file) {
    std::vector<PartChannels> parts;
    for (const Imf::Header& h : file.headers) {
        PartChannels p;
        if (h.hasName()) p.name = h.name();
        if (h.hasView()) p.view = h.view();
        if (Imf::hasMultiView(h)) p.multi_view = Imf::multiView(h);
        for (auto c = h.channels().begin(); c != h.channels().end(); ++c) p.channels.push_back(c.name());
        parts.push_back(std::move(p));
    }
    return parts;
}

namespace {

// A part decoded through the core into the same buffers the C++ library
// would fill: the channels in `as_float` where they point, every other
// channel as stored. False when the core leaves the part to the library.
bool DecodedThroughCore(ExrFile& file, int part, const std::map<std::string, FloatTarget>& as_float,
                        std::map<std::string, std::vector<char>>& stored) {
    const Imf::Header& h = file.headers[size_t(part)];
    // Decided before `stored` is touched, so a false return leaves it empty for the caller.
    if (CoderFor(h, Use::Read) != Coder::Core) return false;
    exr::CoreFile& core = CoreOf(file);
    const size_t pixels = size_t(file.width(part)) * size_t(file.height(part));
    std::map<std::string, exr::ChannelTarget> targets;
    for (auto c = h.channels().begin(); c != h.channels().end(); ++c) {
        if (auto t = as_float.find(c.name()); t != as_float.end()) {
            // A channel sent straight to floats gets no entry in `stored`.
            targets[c.name()] = exr::ChannelTarget::Floats(t->second.first, t->second.x_stride, t->second.y_stride);
            continue;
        }
        std::vector<char>& data = stored[c.name()];
        // Half takes 2 bytes a sample, float and unsigned int 4: a 1920 by 1080 half channel is
        // 4147200 bytes.
        data.assign(pixels * (c.channel().type == Imf::HALF ? 2 : 4), 0);
        targets[c.name()] = exr::ChannelTarget::Stored(data.data());
    }
    try {
        exr::ReadPart(core.context(), part, targets, CoreThreads());
    } catch (const exr::CoreError& e) {
        throw Damaged(file.path, e);
    }
    return true;
}

// The whole of a flat part decoded once: every channel as stored, but those
// in `as_float`, which are converted to floats where they point. ZIP and
// ZIPS parts (and most others) go through the core, chunks in parallel;
// what the core leaves goes through the C++ library.
const std::map<std::string, std::vector<char>>& DecodedPart(
    ExrFile& file, int part, const std::map<std::string, FloatTarget>& as_float = {}) {
    auto found = file.stored.find(part);
    // A part already decoded is returned before `as_float` is looked at, so nothing is written to
    // those targets. A caller that passes them must first see that the part is not in file.stored,
    // as ReadExrChannelsInto does.
    if (found != file.stored.end()) return found->second;
    try {
        // The subscript creates the map entry before decoding starts. Each way out without a full
        // decode has to erase it, or the next call would take the leftover for decoded data.
        if (DecodedThroughCore(file, part, as_float, file.stored[part])) return file.stored[part];
    } catch (...) {
        file.stored.erase(part);
        throw;
    }
    file.stored.erase(part);
    const Imf::Header& h = file.headers[size_t(part)];
    const Imath::Box2i& dw = h.dataWindow();
    const int64_t w = int64_t(dw.max.x) - dw.min.x + 1, ht = int64_t(dw.max.y) - dw.min.y + 1;
    auto& stored = file.stored[part];
    Imf::FrameBuffer fb;
    for (auto c = h.channels().begin(); c != h.channels().end(); ++c) {
        const Imf::Channel& ch = c.channel();
        if (auto t = as_float.find(c.name()); t != as_float.end()) {
            const FloatTarget& to = t->second;
            // FloatTarget counts its strides in floats, the library in bytes: an x_stride of 4
            // becomes 16. No sampling is passed, so these channels must be full size, which
            // CheckExrChannels has made sure of.
            fb.insert(c.name(), Imf::Slice::Make(Imf::FLOAT, to.first, dw, to.x_stride * sizeof(float),
                                                 to.y_stride * sizeof(float)));
            continue;
        }
        const size_t bytes = ch.type == Imf::HALF ? 2 : 4;
        // A subsampled channel holds fewer samples: 1920 columns with an xSampling of 2 are stored
        // as 960.
        const size_t cw = size_t(w / ch.xSampling), chh = size_t(ht / ch.ySampling);
        std::vector<char>& data = stored[c.name()];
        data.assign(cw * chh * bytes, 0);
        fb.insert(c.name(),
                  Imf::Slice::Make(ch.type, data.data(), dw, bytes, cw * bytes, ch.xSampling, ch.ySampling));
    }
    try {
        Imf::InputPart reader(*file.input, part);
        reader.setFrameBuffer(fb);
        // Rows are named in data window coordinates, both ends included, so the first is dw.min.y
        // and not 0.
        reader.readPixels(dw.min.y, dw.max.y);
    } catch (const std::exception& e) {
        file.stored.erase(part);
        throw Damaged(file.path, e);
    }
    return stored;
}

// Subsampled channels are refused because the readers step through width by height samples.
void CheckFullChannel(const ExrFile& file, const Imf::Header& h, const std::string& name) {
    const Imf::Channel* c = h.channels().findChannel(name);
    if (!c) throw Error(file.path, "no channel \"" + name + "\"");
    if (c->xSampling != 1 || c->ySampling != 1)
        throw Error(file.path, "channel \"" + name + "\" is subsampled; colour and depth must not be");
}

}  // namespace

// A deep part is served from file.flattened, which must be filled beforehand. A flat part is
// decoded whole at the first request, and later channels are converted from the kept samples.
void ReadExrChannelInto(ExrFile& file, int part, const std::string& name, const FloatTarget& to) {
    const int w = file.width(part), ht = file.height(part);
    if (file.deep(part)) {
        const auto& flat = file.flattened.at(part);
        auto it = flat.find(name);
        if (it == flat.end()) throw Error(file.path, "no channel \"" + name + "\" in a deep part");
        for (int y = 0; y < ht; ++y)
            for (int x = 0; x < w; ++x) to.at(x, y) = it->second[size_t(y) * size_t(w) + size_t(x)];
        return;
    }
    const Imf::Header& h = file.headers[size_t(part)];
    CheckFullChannel(file, h, name);
    const Imf::PixelType type = h.channels().findChannel(name)->type;
    const size_t bytes = type == Imf::HALF ? 2 : 4;
    const auto* raw = reinterpret_cast<const uint8_t*>(DecodedPart(file, part).at(name).data());
    // Stored rows are packed without gaps, while the target may be interleaved or padded, so each
    // row is converted with the target's own strides.
    for (int y = 0; y < ht; ++y)
        exr::SamplesToFloats<exr::kStoredOrder>(exr::PixelTypeOf(type), raw + size_t(y) * size_t(w) * bytes, size_t(w),
                                                to.first + size_t(y) * to.y_stride, to.x_stride);
}

// All names are checked before the callers decode or write anything, so a bad name leaves their
// targets untouched.
void CheckExrChannels(const ExrFile& file, int part, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (!file.deep(part)) {
            CheckFullChannel(file, file.headers[size_t(part)], name);
        } else if (!file.flattened.count(part) || !file.flattened.at(part).count(name)) {
            throw Error(file.path, "no channel \"" + name + "\" in a deep part");
        }
    }
}

void ReadExrChannelsInto(ExrFile& file, int part, const std::map<std::string, FloatTarget>& targets) {
    std::vector<std::string> names;
    for (const auto& t : targets) names.push_back(t.first);
    CheckExrChannels(file, part, names);
    // On a first read the asked channels are decoded right into their targets and the others are
    // kept as stored, where the writer can pick them up. Once the part is kept, the loop below
    // converts from it instead.
    if (!file.deep(part) && !file.stored.count(part)) {
        // Half and whole-number samples become floats as the library
        // converts them, which is how ReadExrChannelInto converts them too.
        DecodedPart(file, part, targets);
        return;
    }
    for (const auto& [name, to] : targets) ReadExrChannelInto(file, part, name, to);
}

// Planes come back in the order of `names`, each tightly packed: sample (x, y) is at y * w + x, so
// (3, 2) in a plane 10 wide is at 23.
std::vector<Plane> ReadExrChannels(ExrFile& file, int part, const std::vector<std::string>& names) {
    const size_t w = size_t(file.width(part)), n = w * size_t(file.height(part));
    CheckExrChannels(file, part, names);
    std::vector<Plane> planes(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        planes[i].resize(n);
        ReadExrChannelInto(file, part, names[i], {planes[i].data(), 1, w});
    }
    return planes;
}

}  // namespace dcli
