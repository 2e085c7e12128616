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

#include "cli/base/join.h"
#include "cli/codecs/library/abi.h"
#include "cli/codecs/library/config_files.h"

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
    std::string name, colorspace;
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
        for (int s = 0; in->seek_subimage(s, 0); ++s) f->parts.push_back({in->spec(), in->spec().get_string_attribute("name"),
                                                          in->spec().get_string_attribute("oiio:ColorSpace")});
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
    out->type = s.nchannels > 0 ? TypeCode(s.channelformat(0)) : DFO_FLOAT;
    return 1;
}

const char* PartName(dfo_input* f, int part) {
    const Part* p = PartOf(f, part);
    return p ? p->name.c_str() : "";
}

const char* PartColorspace(dfo_input* f, int part) {
    const Part* p = PartOf(f, part);
    return p ? p->colorspace.c_str() : "";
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

// One configuration, built once for a sequence's frames (they are heavy),
// and the names it knows spaces by. The lock is held while it is used.
struct Configuration {
    std::mutex mutex;
    std::string name;
    std::unique_ptr<OIIO::ColorConfig> config;

    // The configuration `given` ("" : the library's own spaces), or null
    // with `err` said; its files are checked before the library reads them.
    OIIO::ColorConfig* Get(const std::string& given, uint64_t max_file_bytes, char* err, size_t errlen) {
        if (!config || name != given) {
            config.reset();
            name.clear();
            if (!given.empty())
                if (const std::string problem = dfo::ConfigurationFilesProblem(given, max_file_bytes);
                    !problem.empty()) {
                    Say(err, errlen, problem);
                    return nullptr;
                }
            config = std::make_unique<OIIO::ColorConfig>(given);
            name = given;
            // Without a file of its own the library falls back to its built-in
            // spaces, noting that $OCIO named none: not a failure then.
            if (config->has_error() && given.empty()) config->geterror();
            if (!given.empty() && config->has_error()) {
                Say(err, errlen, given + ": not a colour configuration: " + config->geterror());
                config.reset();
                return nullptr;
            }
        }
        return config.get();
    }

    // A space by its name in the configuration, or by its role (a
    // configuration without a space called "linear" knows the scene-linear
    // one by its role); "" when neither.
    std::string Known(const std::string& given, const std::string& space) const {
        if (given.empty()) return space;
        const std::vector<std::string> spaces = config->getColorSpaceNames();
        if (std::find(spaces.begin(), spaces.end(), space) != spaces.end()) return space;
        if (const char* role = config->getColorSpaceNameByRole(space)) return role;
        if (OIIO::Strutil::iequals(space, "linear"))
            if (const char* role = config->getColorSpaceNameByRole("scene_linear")) return role;
        return "";
    }
};

Configuration& Config() {
    static Configuration* c = new Configuration;  // outlives the frames' threads at exit
    return *c;
}

// Applies `p` to the first three channels of each pixel (any after them,
// alpha and depth, left as they are).
int Apply(const OIIO::ColorProcessorHandle& p, float* pixels, size_t count, int channels, int alpha, char* err,
          size_t errlen) {
    if (alpha >= 0 && alpha < 3) {
        Say(err, errlen, "alpha before the colour channels");
        return 0;
    }
    const int colour = std::min(channels, 3);
    const OIIO::stride_t pixel = OIIO::stride_t(sizeof(float)) * channels;
    p->apply(pixels, int(count), 1, colour, sizeof(float), pixel, pixel * OIIO::stride_t(count));
    return 1;
}

// Runs `work(names, config, given, lock)` with the configuration
// `ocio_config` held (the lock may be let go once a processor is made);
// 0 with `err` said on any failure.
template <class Work>
int InConfiguration(const char* ocio_config, uint64_t max_file_bytes, char* err, size_t errlen, Work&& work) {
    try {
        const std::string given = ocio_config ? ocio_config : "";
        Configuration& c = Config();
        std::unique_lock<std::mutex> lock(c.mutex);
        OIIO::ColorConfig* config = c.Get(given, max_file_bytes, err, errlen);
        if (!config) return 0;
        return work(c, *config, given, lock);
    } catch (const std::exception& e) {
        Say(err, errlen, e.what());
        return 0;
    }
}

int ConvertColour(float* pixels, size_t count, int channels, int alpha, const char* from, const char* to,
                  const char* ocio_config, uint64_t max_file_bytes, char* err, size_t errlen) {
    return InConfiguration(ocio_config, max_file_bytes, err, errlen, [&](const Configuration& c, OIIO::ColorConfig& config,
                                                         const std::string& given, std::unique_lock<std::mutex>& lock) {
        const std::string src = c.Known(given, from), dst = c.Known(given, to);
        for (const auto& [name, found] : {std::pair{std::string(from), src}, std::pair{std::string(to), dst}})
            if (found.empty()) {
                Say(err, errlen, given + ": no colour space \"" + name + "\"");
                return 0;
            }
        OIIO::ColorProcessorHandle p = config.createColorProcessor(src, dst);
        if (!p) {
            std::string e = config.geterror();
            Say(err, errlen, (given.empty() ? std::string() : given + ": ") + "no conversion from colour space \"" +
                                 from + "\" to \"" + to + "\"" + (e.empty() ? "" : ": " + e));
            return 0;
        }
        lock.unlock();  // frames convert side by side
        return Apply(p, pixels, count, channels, alpha, err, errlen);
    });
}

// "a, b, c" of a configuration's names, for a message.
std::string Listed(const std::vector<std::string>& names) {
    return names.empty() ? "none" : dcli::Join(names, ", ");
}

int DisplayTransform(float* pixels, size_t count, int channels, int alpha, const char* from, const char* display,
                     const char* view, const char* looks, const char* ocio_config, uint64_t max_file_bytes,
                     char* err, size_t errlen) {
    return InConfiguration(ocio_config, max_file_bytes, err, errlen, [&](const Configuration& c, OIIO::ColorConfig& config,
                                                         const std::string& given, std::unique_lock<std::mutex>& lock) {
        const std::string where = given.empty() ? std::string() : given + ": ";
        const std::vector<std::string> displays = config.getDisplayNames();
        if (std::find(displays.begin(), displays.end(), display) == displays.end()) {
            Say(err, errlen, where + "no display \"" + display + "\" (displays: " + Listed(displays) + ")");
            return 0;
        }
        const std::vector<std::string> views = config.getViewNames(display);
        if (std::find(views.begin(), views.end(), view) == views.end()) {
            Say(err, errlen, where + "display \"" + display + "\" has no view \"" + view + "\" (views: " +
                                 Listed(views) + ")");
            return 0;
        }
        const std::vector<std::string> known_looks = config.getLookNames();
        for (const std::string& look : OIIO::Strutil::splits(looks ? looks : "", ","))
            if (std::find(known_looks.begin(), known_looks.end(), OIIO::Strutil::strip(look)) == known_looks.end()) {
                Say(err, errlen, where + "no look \"" + look + "\" (looks: " + Listed(known_looks) + ")");
                return 0;
            }
        const std::string src = c.Known(given, from);
        if (src.empty()) {
            Say(err, errlen, where + "no colour space \"" + std::string(from) + "\"");
            return 0;
        }
        // The looks go first, in the space the pixels are in: the library's
        // display transform leaves its own `looks` out (2.4 with OpenColorIO 2).
        OIIO::ColorProcessorHandle look;
        if (looks && *looks && !(look = config.createLookTransform(looks, src, src))) {
            std::string e = config.geterror();
            Say(err, errlen, where + "no transform for looks \"" + looks + "\"" + (e.empty() ? "" : ": " + e));
            return 0;
        }
        OIIO::ColorProcessorHandle p = config.createDisplayTransform(display, view, src);
        if (!p) {
            std::string e = config.geterror();
            Say(err, errlen, where + "no transform for display \"" + display + "\", view \"" + view + "\"" +
                                 (e.empty() ? "" : ": " + e));
            return 0;
        }
        lock.unlock();
        if (look && !Apply(look, pixels, count, channels, alpha, err, errlen)) return 0;
        return Apply(p, pixels, count, channels, alpha, err, errlen);
    });
}

int FormatHoldsAlpha(const char* format) {
    try {
        auto o = OIIO::ImageOutput::create(format);
        if (!o) {
            TakeError();
            return 1;
        }
        return o->supports("alpha") ? 1 : 0;
    } catch (const std::exception&) {
        return 1;
    }
}

int OutputExtensions(char* out, size_t outlen) {
    try {
        const std::vector<std::string> writers =
            OIIO::Strutil::splits(OIIO::get_string_attribute("output_format_list"), ",");
        std::string list;
        for (const auto& [format, extensions] : OIIO::get_extension_map())
            if (std::find(writers.begin(), writers.end(), format) != writers.end())
                for (const std::string& e : extensions) list += (list.empty() ? "." : ",.") + e;
        if (list.size() + 1 > outlen) return 0;
        Say(out, outlen, list);
        return 1;
    } catch (const std::exception&) {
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
    DFO_IMAGELIB_VERSION, Open,  Close,         PartCount,        PartInfo,   PartName,         PartColorspace,
    ChannelName,          ChannelType, Read,    OutputFormat,     Write,      ConvertColour,    DisplayTransform,
    SetThreads,           FormatHoldsAlpha, OutputExtensions,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const dfo_imagelib_api* dfo_imagelib() { return &kApi; }
