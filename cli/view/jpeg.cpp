/*
 * Checks that a raster is 8-bit grey or RGB, compresses it row by row into a buffer the library
 * allocates, and copies that into a string. Library errors leave Compress by a long jump and come
 * back as a false result, which JpegInMemory turns into an exception once no library call is
 * active.
 */
#include "cli/view/jpeg.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "cli/base/error.h"

namespace dcli {
namespace {

// The library reports a failure by calling error_exit, which must not
// return: it jumps back to the encoder, which then cleans up.
struct Failure {
    // Must stay the first member: the library only knows the address of mgr, and Jump casts it
    // back to the whole Failure.
    jpeg_error_mgr mgr;
    std::jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

void Jump(j_common_ptr c) {
    Failure* f = reinterpret_cast<Failure*>(c->err);
    f->mgr.format_message(c, f->message);
    std::longjmp(f->back, 1);
}

// Everything the jump may cross is plain data: no destructor is skipped.
bool Compress(const Raster& r, int quality, unsigned char** out, unsigned long* size, Failure& f) {
    jpeg_compress_struct c;
    c.err = jpeg_std_error(&f.mgr);
    f.mgr.error_exit = Jump;
    // setjmp returns 0 when first called and 1 when Jump comes back here, so this branch runs only
    // after an error.
    if (setjmp(f.back)) {
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, out, size);
    c.image_width = JDIMENSION(r.width);
    c.image_height = JDIMENSION(r.height);
    c.input_components = r.channels;
    c.in_color_space = r.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    const size_t stride = r.RowBytes();
    while (c.next_scanline < c.image_height) {
        // The library advances next_scanline itself as it takes rows. The cast is there because
        // its row type is not const, though compressing only reads the samples.
        JSAMPROW row = const_cast<JSAMPROW>(r.pixels.data() + size_t(c.next_scanline) * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

}  // namespace

std::string JpegInMemory(const Raster& r, int quality) {
    if ((r.channels != 1 && r.channels != 3) || r.type != SampleType::U8 || r.width < 1 || r.height < 1)
        throw Error("JPEG", "only 8-bit grey or RGB pictures are written as JPEG");
    Failure f{};
    // A null pointer and zero size make jpeg_mem_dest allocate with malloc, hence std::free below.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const bool ok = Compress(r, quality, &out, &size, f);
    std::string bytes = ok && out ? std::string(reinterpret_cast<const char*>(out), size) : std::string();
    std::free(out);
    if (!ok) throw Error("JPEG", f.message);
    return bytes;
}

}  // namespace dcli
