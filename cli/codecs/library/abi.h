/* The narrow C interface between the command and libdefocara-imagelib.so, the
 * plug-in that reads and writes every format the command has no codec of its
 * own for, through the image library. The command opens the plug-in only when
 * such a file (or a colour conversion) is met, so that starting the command
 * never loads the image library.
 *
 * One symbol is exported, dfo_imagelib(), giving a table of functions.
 * Nothing throws across it: a failure returns 0 (or null) and writes one
 * line of text into the caller's `err` buffer of `errlen` bytes. */
#ifndef DEFOCARA_IMAGELIB_ABI_H
#define DEFOCARA_IMAGELIB_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DFO_IMAGELIB_VERSION 3

/* Sample types, as dcli::SampleType counts them. */
enum { DFO_U8 = 0, DFO_U16 = 1, DFO_HALF = 2, DFO_FLOAT = 3 };

typedef struct dfo_input dfo_input;

typedef struct dfo_part {
    int width, height, channels;
    int alpha; /* the alpha channel's index; -1: none */
    int type;  /* the first channel's DFO_* type */
} dfo_part;

typedef struct dfo_imagelib_api {
    int version; /* DFO_IMAGELIB_VERSION */

    /* Opens a file of any kind the image library reads; null on failure. */
    dfo_input* (*open)(const char* path, char* err, size_t errlen);
    void (*close)(dfo_input* in);
    /* The number of parts (subimages) of the file. */
    int (*part_count)(dfo_input* in);
    int (*part_info)(dfo_input* in, int part, dfo_part* out);
    /* A part's name ("" when none) and a channel's name and DFO_* type; the
     * strings live as long as `in`. */
    const char* (*part_name)(dfo_input* in, int part);
    /* The colour space the library reads a part in ("sRGB", "linear",
     * "Gamma2.2" ...; "" when it says none). */
    const char* (*part_colorspace)(dfo_input* in, int part);
    const char* (*channel_name)(dfo_input* in, int part, int channel);
    int (*channel_type)(dfo_input* in, int part, int channel);
    /* Reads channels [begin, end) of every pixel of a part, interleaved, as
     * `type` (DFO_U8 or DFO_FLOAT as the library converts them, or the
     * part's own type), into `pixels` of width * height * (end - begin)
     * samples. 1: every pixel was read. */
    int (*read)(dfo_input* in, int part, int begin, int end, int type, void* pixels, char* err, size_t errlen);

    /* The library's name of the format a file name asks for ("jpeg",
     * "openexr", ...), into `out`; 0 when it writes no such files. */
    int (*output_format)(const char* path, char* out, size_t outlen);
    /* Writes float pixels, `channels` interleaved, into `path` as `format`,
     * each channel stored as types[c] (the library's nearest); alpha and z
     * name those channels (-1: none). Every write and the close checked. */
    int (*write)(const char* path, const char* format, int width, int height, int channels,
                 const char* const* names, const int* types, int alpha, int z, const float* pixels,
                 char* err, size_t errlen);

    /* Converts interleaved float pixels from one colour space to another
     * (the channel at `alpha` left as it is), with OpenColorIO's
     * `ocio_config` when not empty. The configuration and every file it
     * names must be regular files of at most `max_file_bytes` (the
     * command's memory limit). */
    int (*convert_colour)(float* pixels, size_t count, int channels, int alpha, const char* from,
                          const char* to, const char* ocio_config, uint64_t max_file_bytes, char* err, size_t errlen);

    /* The same through a display and view of the configuration (and the
     * comma-separated `looks`, when not empty), from colour space `from`. */
    int (*display_transform)(float* pixels, size_t count, int channels, int alpha, const char* from,
                             const char* display, const char* view, const char* looks, const char* ocio_config,
                             uint64_t max_file_bytes, char* err, size_t errlen);

    /* The image library's own worker threads (0: as many as cores). */
    void (*set_threads)(int threads);

    /* Whether the library's writer of `format` holds an alpha channel. */
    int (*format_holds_alpha)(const char* format);
    /* The extensions of every format the library writes, ".jpg,.jpeg,.dpx,...",
     * into `out`; 0 when they do not fit. */
    int (*output_extensions)(char* out, size_t outlen);
} dfo_imagelib_api;

typedef const dfo_imagelib_api* (*dfo_imagelib_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
