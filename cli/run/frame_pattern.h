// Frame sequences by name: file-name patterns ("shot.#.exr", "shot.@@@@.exr",
// "shot.%04d.exr", "shot.$F4.exr"), the frames a range names, and the frames
// on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dcli {

// A name with a frame number in it. In the file's name (never its folder)
// the first of these is the frame number, as oiiotool and the shells of the
// field read them:
//   #      four digits for each '#' (shot.#.exr: shot.0007.exr; ## is eight)
//   @      one digit for each '@' (shot.@@@.exr: shot.007.exr); '#' and '@' add up
//   %04d   printf's zero padding (%d: none)
//   $F4    Houdini's ($F: none)
// A frame wider than the padding has more digits; a negative frame keeps
// its minus sign within the width, as printf writes it (-001).
struct FramePattern {
    std::string prefix, suffix;
    int pad = 0;
    std::string Name(int frame) const;
};
// Nullopt when the name has no pattern.
std::optional<FramePattern> ParsePattern(const std::string& name);

// The shortest way to write `pad` digits in a pattern: "#" for 4, "##" for
// 8, "@@@" for 3.
std::string PadToken(int pad);

// Frames as oiiotool and Nuke write them: "7", "1-100", "1-100x2" (every
// second), "-10--1", and lists of those, "1,5,10-20". In order, each once.
// A usage Error naming `option` otherwise, or for a frame beyond the host's
// time range.
std::vector<int> ParseFrameRange(const std::string& option, const std::string& text);

// The same range as its runs, first to last by step, checked as above but
// not listed: a range may name 43 million frames.
struct FrameRun {
    int first, last, step;
};
std::vector<FrameRun> ParseFrameRuns(const std::string& option, const std::string& text);

// The frames on disk that match, in order (negative ones too: p.-001.exr).
std::vector<int> FramesOnDisk(const FramePattern& pattern);

// The frames between the first and the last of `frames` (in order) that
// are not among them, as runs first..last; how many in `count`.
std::vector<std::pair<int, int>> MissingFrames(const std::vector<int>& frames, int64_t* count);

// Runs of frames as a range names them: "3,7-9,12".
std::string RunsText(const std::vector<std::pair<int, int>>& runs);

}  // namespace dcli
