#include "cli/codecs/library/config_files.h"

#include <sys/stat.h>

#include <OpenColorIO/OpenColorIO.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>

namespace OCIO = OCIO_NAMESPACE;

namespace dfo {
namespace {

std::string Megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1024.0 * 1024.0));
    return text;
}

// What is wrong with reading `path` whole ("" : nothing), looked at without
// opening it: opening a pipe waits for its writer.
std::string FileProblem(const std::string& path, uint64_t max_bytes) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    if (!S_ISREG(st.st_mode)) return "is not a regular file (a device or a pipe is never read)";
    if (uint64_t(st.st_size) > max_bytes)
        return "holds " + Megabytes(uint64_t(st.st_size)) + ", more than the " + Megabytes(max_bytes) +
               " allowed (--max-memory)";
    return "";
}

// The library adds a configuration's colour spaces one at a time, each
// checked against all before it: its time grows as their square (5,000 take
// 2 s here, 50,000 minutes). Studio configurations hold a few hundred.
constexpr size_t kMostColourSpaces = 5000;

// How many colour spaces the configuration's text declares (each is
// tagged so in the file).
size_t ColourSpacesIn(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t at = text.find("!<ColorSpace>"); at != std::string::npos; at = text.find("!<ColorSpace>", at + 1)) ++n;
    return n;
}

// Every file a transform and those inside it name, as written.
void NamedFiles(const OCIO::ConstTransformRcPtr& t, std::set<std::string>& files) {
    if (!t) return;
    if (auto file = OCIO::DynamicPtrCast<const OCIO::FileTransform>(t)) {
        if (file->getSrc()) files.insert(file->getSrc());
    } else if (auto group = OCIO::DynamicPtrCast<const OCIO::GroupTransform>(t)) {
        for (int i = 0; i < group->getNumTransforms(); ++i) NamedFiles(group->getTransform(i), files);
    }
}

std::set<std::string> NamedFiles(const OCIO::Config& c) {
    std::set<std::string> files;
    for (int i = 0; i < c.getNumColorSpaces(OCIO::SEARCH_REFERENCE_SPACE_ALL, OCIO::COLORSPACE_ALL); ++i)
        if (auto space = c.getColorSpace(c.getColorSpaceNameByIndex(OCIO::SEARCH_REFERENCE_SPACE_ALL,
                                                                     OCIO::COLORSPACE_ALL, i)))
            for (auto dir : {OCIO::COLORSPACE_DIR_TO_REFERENCE, OCIO::COLORSPACE_DIR_FROM_REFERENCE})
                NamedFiles(space->getTransform(dir), files);
    for (int i = 0; i < c.getNumLooks(); ++i)
        if (auto look = c.getLook(c.getLookNameByIndex(i))) {
            NamedFiles(look->getTransform(), files);
            NamedFiles(look->getInverseTransform(), files);
        }
    for (int i = 0; i < c.getNumViewTransforms(); ++i)
        if (auto view = c.getViewTransform(c.getViewTransformNameByIndex(i)))
            for (auto dir : {OCIO::VIEWTRANSFORM_DIR_TO_REFERENCE, OCIO::VIEWTRANSFORM_DIR_FROM_REFERENCE})
                NamedFiles(view->getTransform(dir), files);
    for (int i = 0; i < c.getNumNamedTransforms(OCIO::NAMEDTRANSFORM_ALL); ++i)
        if (auto named = c.getNamedTransform(c.getNamedTransformNameByIndex(OCIO::NAMEDTRANSFORM_ALL, i)))
            for (auto dir : {OCIO::TRANSFORM_DIR_FORWARD, OCIO::TRANSFORM_DIR_INVERSE})
                NamedFiles(named->getTransform(dir), files);
    return files;
}

// The library logs its complaints about a configuration (an unknown key, a
// LUT it cannot parse) straight to standard error in its own words; they
// are said as the command's warnings, one line each. Set when this module
// is loaded, before any configuration is read.
const bool kLogSaidAsOurs = [] {
    OCIO::SetLoggingFunction([](const char* message) {
        std::string text = message ? message : "";
        for (const char* head : {"[OpenColorIO Warning]: ", "[OpenColorIO Info]: ", "[OpenColorIO Debug]: ",
                                 "[OpenColorIO Error]: "})
            if (text.rfind(head, 0) == 0) text = text.substr(std::char_traits<char>::length(head));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        std::fprintf(stderr, "defocara: warning: OpenColorIO: %s\n", text.c_str());
    });
    return true;
}();

}  // namespace

std::string ConfigurationFilesProblem(const std::string& config, uint64_t max_bytes) {
    if (const std::string problem = FileProblem(config, max_bytes); !problem.empty()) return config + ": " + problem;
    if (const size_t spaces = ColourSpacesIn(config); spaces > kMostColourSpaces)
        return config + ": holds " + std::to_string(spaces) + " colour spaces, more than the " +
               std::to_string(kMostColourSpaces) + " read (the library's time grows as their square)";
    OCIO::ConstConfigRcPtr c;
    try {
        c = OCIO::Config::CreateFromFile(config.c_str());
    } catch (const std::exception&) {
        return "";  // not a configuration: the library says why when it loads it
    }
    // Each name as the library finds it: the configuration's variables and
    // the environment's filled in, along its search path.
    const OCIO::ConstContextRcPtr context = c->getCurrentContext();
    for (const std::string& named : NamedFiles(*c)) {
        std::string path;
        try {
            path = context->resolveFileLocation(named.c_str());
        } catch (const std::exception&) {
            continue;
        }
        if (const std::string problem = FileProblem(path, max_bytes); !problem.empty())
            return config + ": " + path + " " + problem;
    }
    return "";
}

}  // namespace dfo
