// A picture made in code (the demo scene) written to a file of any kind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/codecs/samples.h"
#include "kvhost/image.h"

namespace dcli {

// Writes an image by the path's extension, through a temporary file in the
// same folder renamed into place, so the path never holds a partial image.
// `type` is the sample type wanted (the format's nearest is used); depth,
// when given, is written as a "Z" channel where the format has room for it.
void WritePicture(const std::string& path, const std::shared_ptr<kvhost::Image>& image, bool alpha, SampleType type,
                  const std::vector<float>* depth = nullptr, int png_compression = -1);

}  // namespace dcli
