// OpenEXR files read and written natively: every part's header kept, the
// channels a render needs read as floats, deep parts flattened, and the
// output written with the input's structure (untouched parts copied chunk
// by chunk).
#pragma once

#include "cli/base/file_sink.h"

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartInputFile.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/base/error.h"
#include "cli/exr/core/read.h"
#include "cli/exr/core/tasks.h"
#include "cli/exr/layout.h"

namespace dcli {

// ---------------------------------------------------------------- which path codes a part
//
// OpenEXR comes as two implementations, and every part goes through one:
// its C core (core/: a part's chunks spread over our threads, ZIP and ZIPS
// through libdeflate) or its C++ library (read.cpp, write.cpp, deep.cpp, on
// its own pool). For each use the part goes to the library when a row that
// fits its header says so, to the core otherwise (no, RLE, ZIPS, ZIP and PIZ
// compression: the core for every use). A file is written by one of them:
// by the core when every part may be (copied: a part nothing changed in,
// chunk by chunk; encoded: a rendered part, its other channels from the
// samples kept as stored when it was read), else by the library.

enum class Coder { Core, Library };
enum class Use { Read, Copied, Encoded };

// What a part's header says it has.
bool DeepSamples(const Imf::Header& part);
bool SubsampledChannels(const Imf::Header& part);
bool TilesOfSeveralLevels(const Imf::Header& part);  // the core reads the full-size level
bool DecreasingLineOrder(const Imf::Header& part);
bool DwaCompression(const Imf::Header& part);
bool Pxr24OrB44Compression(const Imf::Header& part);  // PXR24, B44, B44A: lossy, decoded by the core

struct CoderRule {
    const char* what;
    bool (*has)(const Imf::Header& part);
    Coder read, copied, encoded;
};

inline constexpr Coder kCore = Coder::Core, kLibrary = Coder::Library;
inline constexpr CoderRule kCoderRules[] = {
    // what the part has                                       read      copied    encoded
    {"deep samples", DeepSamples,                              kLibrary, kLibrary, kLibrary},
    {"subsampled channels", SubsampledChannels,                kLibrary, kLibrary, kLibrary},
    {"tiles of several levels", TilesOfSeveralLevels,          kCore,    kLibrary, kLibrary},
    {"decreasing line order", DecreasingLineOrder,             kCore,    kLibrary, kLibrary},
    {"DWAA or DWAB compression", DwaCompression,               kLibrary, kCore,    kLibrary},
    {"PXR24, B44 or B44A compression", Pxr24OrB44Compression,  kCore,    kCore,    kLibrary},
};

// The path that codes `part` for `use`, by the table.
Coder CoderFor(const Imf::Header& part, Use use);

// ---------------------------------------------------------------- files

// Samples as floats over a part's data window, row by row.
using Plane = std::vector<float>;

// A channel's samples as floats over a part's data window where they lie:
// sample x of row y at first[y * y_stride + x * x_stride] (a plane, or one
// channel of the host's interleaved picture, every fourth float). A target
// to fill (float) or samples to read (const float).
template <class T>
struct StridedFloats {
    T* first = nullptr;
    size_t x_stride = 1, y_stride = 0;
    int width = 0, height = 0;  // where the caller checks a size
    T& at(int x, int y) const { return first[size_t(y) * y_stride + size_t(x) * x_stride]; }
};
using FloatTarget = StridedFloats<float>;
using FloatSamples = StridedFloats<const float>;

// An OpenEXR file's structure as read; pixels are read on demand, through
// the one handle opened with it (a file of many parts is parsed once).
struct ExrFile {
    std::string path;
    std::shared_ptr<Imf::MultiPartInputFile> input;
    // The same file through OpenEXR's C core, opened when a part is first
    // decoded or copied through it (CoreOf).
    std::shared_ptr<exr::CoreFile> core;
    std::vector<Imf::Header> headers;  // one per part, in the file's order
    // Deep parts flattened: every channel but ZBack over the data window, "Z"
    // the depth at which the accumulated alpha first reaches one half.
    std::map<int, std::map<std::string, Plane>> flattened;
    // Flat parts read for a render: every channel as stored (its own type
    // and sampling, rows of the data window), decoded once for the render
    // and kept for the writer, which passes the channels not rendered on.
    std::map<int, std::map<std::string, std::vector<char>>> stored;
    // What its headers' attributes take with the copies reading and writing
    // make (header_check.h), for the memory a frame in flight holds.
    uint64_t held_header_bytes = 0;

    bool deep(int part) const;
    int width(int part) const;
    int height(int part) const;
};

// The file's core handle, opened the first time it is asked for; throws
// Error naming the file.
exr::CoreFile& CoreOf(ExrFile& file);

// A part's chunks decoded or encoded through the core as the thread policy
// says (threads::ChunkTasks in threads/threads.h).
exr::Threads CoreThreads();

// The C++ library's own pool, set once for the process as the thread
// policy says (threads::ExrPoolThreads).
void StartLibraryThreads();

// The error for a file the library could not read, with the library's own
// reason (its naming of the file taken out).
Error Damaged(const std::string& path, const std::exception& e);

// Opens a file's headers; throws Error naming the file for anything that is
// not a whole, readable OpenEXR file.
ExrFile OpenExr(const std::string& path);

// Each part's name, view, multiView list and channels.
std::vector<PartChannels> PartsOf(const ExrFile& file);

// Channels of one part as floats over its data window (a flattened deep
// part from memory); a name that is not there throws.
std::vector<Plane> ReadExrChannels(ExrFile& file, int part, const std::vector<std::string>& names);
// Throws as ReadExrChannels would for a name that is not there (or is
// subsampled), reading nothing.
void CheckExrChannels(const ExrFile& file, int part, const std::vector<std::string>& names);
// One such channel written as floats where the caller wants them, read
// without a plane between.
void ReadExrChannelInto(ExrFile& file, int part, const std::string& name, const FloatTarget& to);
// Several distinct channels so, in one pass: a part not decoded yet has them
// decoded straight there (and its other channels kept as stored, not them);
// one decoded before (or deep) has them converted from what it kept.
void ReadExrChannelsInto(ExrFile& file, int part, const std::map<std::string, FloatTarget>& targets);

// Decodes every chunk of a flat part (every level of a tiled one), its
// pixels dropped: a part copied to the output chunk by chunk is checked so.
// Throws Error naming the file, the part (in a file of several) and the
// rows or tiles that do not decode. Nothing is done for a part decoded for
// the render already.
void CheckPartDecodes(ExrFile& file, int part);

// Whether channels given as floats (a render's), converted to each
// channel's type as the writer converts them, are the samples the part
// stores (decoded again to see): such a part is copied chunk by chunk, not
// encoded again. Throws Error naming the file for a part that does not decode.
bool SamplesAsStored(ExrFile& file, int part, const std::map<std::string, FloatSamples>& given);

// Flattens a deep part into file.flattened[part]: samples sorted front to
// back and composited over; depth where the alpha first reaches 0.5; an
// empty pixel (or one that never reaches it) infinitely far.
void FlattenDeepPart(ExrFile& file, int part);

inline FloatSamples SamplesOf(const Plane& p, int width, int height) {
    return {p.data(), 1, size_t(width), width, height};
}

// One part of an output.
struct ExrPartOut {
    Imf::Header header;
    int source = -1;                             // the input part it carries; -1: none
    std::map<std::string, FloatSamples> given;  // channels written from these
    std::vector<std::shared_ptr<const Plane>> keep;  // planes `given` points into, if the part owns them
    // Channels as stored over this part's data window, in place of the
    // input's (a part whose window grew: its channels padded); when set,
    // every channel not given is here.
    std::map<std::string, std::vector<char>> stored;
};

// Writes `parts` into `sink` (a fresh temporary file; the caller renames it
// into place). Channels not given come from part `source` of `input`
// exactly as stored; a part with nothing given is copied chunk by chunk.
// A failure throws Error naming `shown`.
void WriteExr(FileSink& sink, const std::string& shown, ExrFile* input, const std::vector<ExrPartOut>& parts);

// A copy of `from` without the attributes named (the library's own erase
// loses the attribute's memory).
Imf::Header HeaderWithout(const Imf::Header& from, const std::vector<std::string>& names);

// A flat header of the part's geometry and attributes, for a part whose
// pixels are written anew: deep becomes flat, tiles keep one level, and the
// attributes that no longer hold (chunk count, deep ones, preview) go.
Imf::Header FlatHeader(const Imf::Header& from);

}  // namespace dcli
