// Frame sequences by name: file-name patterns ("shot.#.exr", "shot.@@@@.exr",
// "shot.%04d.exr", "shot.$F4.exr"), the frames a range names, and the frames
// on disk.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/base/error.h"

namespace dcli {

// A name with a frame number in it. In the file's name (never its folder)
// the first of these is the frame number, as the field writes it:
//   #      a lone '#' is four digits (shot.#.exr: shot.0007.exr, as oiiotool)
//   ####   a run of two or more is that many digits (as Nuke, Blender and
//          Houdini users write it: shot.####.exr is shot.0007.exr)
//   @      one digit for each '@' (shot.@@@.exr: shot.007.exr); in a run of
//          '#' and '@' each is one digit
//   %04d   printf's zero padding (%d: none)
//   $F4    Houdini's ($F: none)
// A frame wider than the padding has more digits; a negative frame keeps
// its minus sign within the width, as printf writes it (-001).
struct FramePattern {
    std::string prefix, suffix;
    int pad = 0;
    std::string token;  // the pattern as written ("####", "%04d"); "" for one made here
    std::string Name(int frame) const;
};
// Nullopt when the name has no pattern.
std::optional<FramePattern> ParsePattern(const std::string& name);

// The shortest way to write `pad` digits in a pattern: "#" for 4, "@" for
// 1, "###" for 3, "########" for 8.
std::string PadToken(int pad);

// oiiotool's frames in the name, just before the pattern: "scene.1-24#.exr"
// is the frames 1-24 of "scene.#.exr". The name without them and the range
// as written ("" when the name has none). A range is digits, '-', 'x' and
// ',' after a '.', a '_' or the name's start, holding a '-' or a ',' that
// ParseFrameRange takes ("take2#.exr" and "shot_v2-#.exr" name none).
struct NamedFrames {
    std::string name, frames;
};
NamedFrames SplitNamedFrames(const std::string& name);

// The frames oiiotool's way names in each of `names` (INPUT, OUTPUT, a
// depth sequence) moved into `frames` (--frames as typed), the names left
// as patterns. A usage Error when two name different frames, or a name
// and --frames both do.
void TakeNamedFrames(std::initializer_list<std::string*> names, std::string& frames);

// The error for a pattern that finds no frame, with what is on disk.
Error NoFramesOnDisk(const std::string& name, const FramePattern& pattern);

// When a pattern finds nothing: the files beside it that a pattern of
// another spelling would find, and that pattern, e.g. "render.0001.exr ..
// render.0024.exr are on disk: render.#.exr or render.%04d.exr"; "" when
// there are none.
std::string WhatIsOnDisk(const FramePattern& pattern);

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
