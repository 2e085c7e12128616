// How much memory the command may take for its frames: the user's
// --max-memory, by default half of this machine's memory. A header is
// checked against it before anything it asks for is allocated, and a
// sequence keeps no more frames in flight than fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dcli {

uint64_t MemoryLimit();
void SetMemoryLimit(uint64_t bytes);

// "512M", "2g", "1.5GB", "100K", "1000B": the one rule of every size the
// command takes (--max-memory, farm submit --mem), K, M, G and T by 1024 as
// Slurm counts them. A bare number is refused: --mem's would be megabytes
// to Slurm and --max-memory's bytes to most tools. A usage Error naming
// `option` otherwise.
uint64_t ParseMemorySize(const std::string& option, const std::string& text);

// "3.4 GB", "512 KB": a size for people.
std::string ShowBytes(uint64_t bytes);

// What one frame of `width` x `height` takes from reading to writing:
// the decoded file (`file_bytes_per_pixel`, all its channels), the host's
// image at `bits` with its output and pyramid, and the depth.
uint64_t FrameFootprint(int64_t width, int64_t height, uint64_t file_bytes_per_pixel, int bits);

// Hands the heap's free pages back to the system now. The command keeps
// freed blocks in its heap for the next frame (main.cpp); a worker with no
// frame left calls this while the others work, so that the process's exit,
// where the system frees what is left on one thread, has less to free.
void ReturnFreeMemory();

// Throws Error(path, ...) with the size asked for when `bytes` exceeds the
// limit.
void CheckMemory(const std::string& path, uint64_t bytes);

}  // namespace dcli
