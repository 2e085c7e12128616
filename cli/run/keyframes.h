// The effect's four sliders on the command line: a number, or keyframes
// FRAME:VALUE,... that the host interpolates over a sequence.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "kvhost/kvhost.h"

namespace dcli {

// Host time of frame f: f * kTimeStep in units of 1/kTimeScale seconds (24 fps).
constexpr int32_t kTimeStep = 100;
constexpr uint32_t kTimeScale = 2400;
// The host's time is a 32-bit count, so frames lie within +-kMaxFrame.
constexpr int kMaxFrame = INT32_MAX / kTimeStep;
kvhost::FrameTime TimeOfFrame(int frame);
// A keyframed value at frame number `frame`, as the host reads it then.
double ValueAtFrame(const kvhost::ParamValue& v, int frame);
// A usage Error naming `option` when `frame` is beyond the host's time range.
void CheckFrame(const std::string& option, int frame);

// Parses "12.5" or "1:0,48:250.5" (frames, then values; in any order, each
// frame once). Throws a usage Error naming `option` when the text is
// neither, a value is not finite, a frame comes twice or lies beyond the
// host's time range.
kvhost::ParamValue ParseParamValue(const std::string& option, const std::string& text);

// Every value of `v` lies within [lo, hi]; else a usage Error naming `option`.
void CheckRange(const std::string& option, const kvhost::ParamValue& v, double lo, double hi);

// The pieces of an option's text: split at `sep`; a whole finite number; a
// whole int; a number as the messages show it.
std::vector<std::string> Split(const std::string& s, char sep);
bool ToDouble(const std::string& s, double* v);
bool ToInt(const std::string& s, int* v);
std::string Show(double v);

// "X,Y" as two numbers (integers when `integers`); throws a usage Error.
std::pair<double, double> ParsePair(const std::string& option, const std::string& text, bool integers);

}  // namespace dcli
