// The pixels of a ZIP or ZIPS chunk (16 or 1 scan lines, or a tile, packed
// as OpenEXR packs a chunk) to and from the bytes the file holds, deflated
// by libdeflate. The format transforms the bytes first, and so do we: they
// are split in two halves, the even-numbered bytes first and the odd-
// numbered after; every byte but the first becomes its difference from the
// byte before it plus 128 (mod 256); the result is one zlib stream. A chunk
// that would not get smaller is stored as it is, which a reader tells by
// its size (as large as its pixels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace dcli::exr {

// The level OpenEXR's writer deflates at unless told otherwise
// (Imf::Header::zipCompressionLevel()).
inline constexpr int kDefaultZipLevel = 4;

enum class InflateResult {
    Ok,
    BadData,    // not a zlib stream, or a damaged one
    WrongSize,  // inflates to more or fewer bytes than the chunk's pixels
};

// One thread's coder: libdeflate's coders and the scratch space are not
// shared. Not copyable; moving keeps them.
class DeflateChunks {
public:
    // `level` on zlib's scale (libdeflate goes on to 12); below 0, zlib's default.
    explicit DeflateChunks(int level = kDefaultZipLevel);
    ~DeflateChunks();
    DeflateChunks(const DeflateChunks&) = delete;
    DeflateChunks& operator=(const DeflateChunks&) = delete;

    // `n` bytes of pixels into `out`, which has room for n bytes. Returns
    // the bytes written: fewer than n, deflated, or n, the pixels as they are.
    // Throws std::bad_alloc when memory runs out.
    size_t Compress(const uint8_t* pixels, size_t n, uint8_t* out);

    // A chunk's `m` bytes as stored (fewer than its pixels) back into its `n`
    // bytes of pixels. `pixels` is left undefined unless the result is Ok.
    // Throws std::bad_alloc when memory runs out.
    InflateResult Decompress(const uint8_t* stored, size_t m, uint8_t* pixels, size_t n);

    // Whether a zlib stream of `m` bytes inflates to exactly `n` (a PXR24
    // chunk's: OpenEXR's C core decodes one that inflates short or long,
    // its C++ library refuses it). Inflated into the scratch space, and
    // dropped. Throws std::bad_alloc when memory runs out.
    InflateResult CheckStream(const uint8_t* stored, size_t m, size_t n);

private:
    // The zlib stream into scratch_, exactly `n` bytes.
    InflateResult Inflate(const uint8_t* stored, size_t m, size_t n);

    int level_;
    libdeflate_compressor* compressor_ = nullptr;
    libdeflate_decompressor* decompressor_ = nullptr;
    std::vector<uint8_t> scratch_;
};

}  // namespace dcli::exr
