// libdefocara-imagelib.so: every format the command has no codec of its own for,
// and colour conversions, through the image library, behind the C table of
// cli/codecs/library/abi.h. Loaded by the command only when it is needed.
#include <OpenImageIO/color.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "cli/codecs/library/abi.h"

namespace {

void Say(char* err, size_t errlen, const std::string& text) {
    if (err && errlen) std::snprintf(err, errlen, "%s", text.c_str());
}

// The library's pending error text, taken so it is never printed at exit.
std::string TakeError(OIIO::ImageInput* in = nullptr) {
    std::string e = in ? in->geterror() : std::string();
    std::string g = OIIO::geterror();
    return e.empty() ? g : e;
}

int TypeCode(OIIO::TypeDesc t) {
    if (t == OIIO::TypeDesc::UINT8) return DFO_U8;
    if (t == OIIO::TypeDesc::UINT16) return DFO_U16;
    if (t == OIIO::TypeDesc::HALF) return DFO_HALF;
    return DFO_FLOAT;
}

OIIO::TypeDesc TypeOf(int code) {
    switch (code) {
    case DFO_U8: return OIIO::TypeDesc::UINT8;
    case DFO_U16: return OIIO::TypeDesc::UINT16;
    case DFO_HALF: return OIIO::TypeDesc::HALF;
    default: return OIIO::TypeDesc::FLOAT;
    }
}

struct Part {
    OIIO::ImageSpec ispec;
    std::string name;
};

}  // namespace

struct dfo_input {
    std::unique_ptr<OIIO::ImageInput> in;
    std::vector<Part> parts;
};

namespace {

dfo_input* Open(const char* path, char* err, size_t errlen) {
    try {
        auto in = OIIO::ImageInput::open(path);
        if (!in) {
            Say(err, errlen, TakeError());
            return nullptr;
        }
        auto f = std::make_unique<dfo_input>();
        for (int s = 0; in->seek_subimage(s, 0); ++s) f->parts.push_back({in->spec(), in->spec().get_string_attribute("name")});
        TakeError(in.get());
        in->seek_subimage(0, 0);
        f->in = std::move(in);
        return f.release();
    } catch (const std::exception& e) {
        Say(err, errlen, e.what());
        return nullptr;
    }
}

void Close(dfo_input* f) { delete f; }

int PartCount(dfo_input* f) { return int(f->parts.size()); }

const Part* PartOf(dfo_input* f, int part) {
    return part >= 0 && size_t(part) < f->parts.size() ? &f->parts[size_t(part)] : nullptr;
}

int PartInfo(dfo_input* f, int part, dfo_part* out) {
    const Part* p = PartOf(f, part);
    if (!p) return 0;
    const OIIO::ImageSpec& s = p->ispec;
    out->width = s.width;
    out->height = s.height;
    out->channels = s.nchannels;
    out->alpha = s.alpha_channel;
    const std::string cs = s.get_string_attribute("oiio:ColorSpace");
    out->encoding = OIIO::Strutil::iequals(cs, "sRGB")     ? DFO_ENC_SRGB
                    : OIIO::Strutil::iequals(cs, "Linear") ? DFO_ENC_LINEAR
                                                           : DFO_ENC_UNKNOWN;
    out->type = s.nchannels > 0 ? TypeCode(s.channelformat(0)) : DFO_FLOAT;
    return 1;
}

const char* PartName(dfo_input* f, int part) {
    const Part* p = PartOf(f, part);
    return p ? p->name.c_str() : "";
}

const char* ChannelName(dfo_input* f, int part, int c) {
    const Part* p = PartOf(f, part);
    if (!p || c < 0 || c >= p->ispec.nchannels) return "";
    return p->ispec.channelnames[size_t(c)].c_str();
}

int ChannelType(dfo_input* f, int part, int c) {
    const Part* p = PartOf(f, part);
    if (!p || c < 0 || c >= p->ispec.nchannels) return DFO_FLOAT;
    return TypeCode(p->ispec.channelformat(c));
}

int Read(dfo_input* f, int part, int begin, int end, int type, void* pixels, char* err, size_t errlen) {
    try {
        if (!f->in->read_image(part, 0, begin, end, TypeOf(type), pixels)) {
            Say(err, errlen, TakeError(f->in.get()));
            return 0;
        }
        return 1;
    } catch (const std::exception& e) {
        Say(err, errlen, e.what());
        return 0;
    }
}

int OutputFormat(const char* path, char* out, size_t outlen) {
    try {
        auto o = OIIO::ImageOutput::create(path);
        if (!o) {
            TakeError();
            return 0;
        }
        Say(out, outlen, o->format_name());
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

int Write(const char* path, const char* format, int width, int height, int channels, const char* const* names,
          const int* types, int alpha, int z, const float* pixels, char* err, size_t errlen) {
    try {
        auto out = OIIO::ImageOutput::create(format);
        if (!out) {
            Say(err, errlen, "cannot write this kind of file: " + TakeError());
            return 0;
        }
        OIIO::ImageSpec ispec(width, height, channels, TypeOf(types[0]));
        ispec.channelnames.clear();
        for (int c = 0; c < channels; ++c) ispec.channelnames.emplace_back(names[c]);
        ispec.alpha_channel = alpha;
        ispec.z_channel = z;
        // No time stamp: a frame gives the same bytes whenever it is written.
        ispec.attribute("DateTime", "");
        bool mixed = false;
        for (int c = 1; c < channels; ++c) mixed |= types[c] != types[0];
        if (mixed)
            for (int c = 0; c < channels; ++c) ispec.channelformats.push_back(TypeOf(types[c]));
        auto fail = [&](const std::string& what) {
            Say(err, errlen, what + out->geterror());
            out.reset();
            TakeError();
            return 0;
        };
        if (!out->open(path, ispec)) return fail("cannot write: ");
        if (!out->write_image(OIIO::TypeDesc::FLOAT, pixels)) return fail("writing failed: ");
        if (!out->close()) return fail("writing failed: ");
        return 1;
    } catch (const std::exception& e) {
        Say(err, errlen, e.what());
        return 0;
    }
}

int ConvertColour(float* pixels, size_t count, int channels, int alpha, const char* from, const char* to,
                  const char* ocio_config, char* err, size_t errlen) {
    try {
        const std::string given = ocio_config ? ocio_config : "";
        // One configuration, built once for a sequence's frames: they are heavy.
        static std::mutex mutex;
        static std::string config_name;
        static std::unique_ptr<OIIO::ColorConfig> config;
        std::unique_lock<std::mutex> lock(mutex);
        if (!config || config_name != given) {
            config = std::make_unique<OIIO::ColorConfig>(given);
            config_name = given;
            // Without a file of its own the library falls back to its built-in
            // spaces, noting that $OCIO named none: not a failure then.
            if (config->has_error() && given.empty()) config->geterror();
            if (!given.empty() && config->has_error()) {
                Say(err, errlen, given + ": not a colour configuration: " + config->geterror());
                config.reset();
                return 0;
            }
        }
        // A configuration without a colour space called "linear" knows the
        // scene-linear one by its role.
        auto known = [&](const std::string& name) -> std::string {
            if (given.empty()) return name;
            const std::vector<std::string> spaces = config->getColorSpaceNames();
            if (std::find(spaces.begin(), spaces.end(), name) != spaces.end()) return name;
            if (const char* role = config->getColorSpaceNameByRole(name)) return role;
            if (name == "linear")
                if (const char* role = config->getColorSpaceNameByRole("scene_linear")) return role;
            return "";
        };
        const std::string src = known(from), dst = known(to);
        for (const auto& [name, found] : {std::pair{std::string(from), src}, std::pair{std::string(to), dst}})
            if (found.empty()) {
                Say(err, errlen, given + ": no colour space \"" + name + "\"");
                return 0;
            }
        OIIO::ColorProcessorHandle p = config->createColorProcessor(src, dst);
        if (!p) {
            std::string e = config->geterror();
            Say(err, errlen, (given.empty() ? std::string() : given + ": ") + "no conversion from colour space \"" +
                                 from + "\" to \"" + to + "\"" + (e.empty() ? "" : ": " + e));
            return 0;
        }
        // The first three channels are converted in place; any after them
        // (alpha, depth) are left as they are.
        if (alpha >= 0 && alpha < 3) {
            Say(err, errlen, "alpha before the colour channels");
            return 0;
        }
        lock.unlock();  // frames convert side by side
        const int colour = std::min(channels, 3);
        const OIIO::stride_t pixel = OIIO::stride_t(sizeof(float)) * channels;
        p->apply(pixels, int(count), 1, colour, sizeof(float), pixel, pixel * OIIO::stride_t(count));
        return 1;
    } catch (const std::exception& e) {
        Say(err, errlen, e.what());
        return 0;
    }
}

// The library's pool (pixel conversions) and OpenEXR's under it. OpenEXR's
// pool is one for the whole process: with one thread each, every file is
// decoded on its caller's thread (-1: no pool), not queued behind another's.
void SetThreads(int n) {
    OIIO::attribute("threads", n);
    OIIO::attribute("exr_threads", n <= 1 ? -1 : n);
}

const dfo_imagelib_api kApi = {
    DFO_IMAGELIB_VERSION, Open, Close, PartCount, PartInfo, PartName, ChannelName, ChannelType, Read,
    OutputFormat,             Write, ConvertColour, SetThreads,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const dfo_imagelib_api* dfo_imagelib() { return &kApi; }
