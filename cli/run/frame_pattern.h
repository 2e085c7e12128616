// Frame sequences by name: file-name patterns ("shot.####.exr",
// "shot.%04d.exr"), the frames a range names, and the frames on disk.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dcli {

// A name with a frame number in it: "shot.####.exr" or "shot.%04d.exr".
struct FramePattern {
    std::string prefix, suffix;
    int pad = 0;
    std::string Name(int frame) const;
};
// Nullopt when the name has no pattern.
std::optional<FramePattern> ParsePattern(const std::string& name);

// "A-B" or "A" (negative frames allowed as "-5--1"); a usage Error otherwise.
std::vector<int> ParseFrameRange(const std::string& option, const std::string& text);
// The frames on disk that match, in order.
std::vector<int> FramesOnDisk(const FramePattern& pattern);

}  // namespace dcli
