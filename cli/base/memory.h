// How much memory the command may take for its frames: the user's
// --max-memory, by default a share of what the process may have: this
// machine's memory, or its control group's limit where that is smaller (a
// container's, a Slurm task's), which the kernel enforces by killing. A header is
// checked against it before anything it asks for is allocated, and a
// sequence keeps no more frames in flight than fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dcli {

uint64_t MemoryLimit();
void SetMemoryLimit(uint64_t bytes);

// The default limit: half of `machine`'s memory, which others share, or
// three quarters of `cgroup`'s limit (0: none), which is the process's
// alone, whichever is smaller. What is left is the process's own (code,
// libraries, the codecs' buffers) and the estimate's margin: eight 4K
// frames under 1.5G peaked at 0.43 GB.
uint64_t DefaultMemoryLimit(uint64_t machine, uint64_t cgroup);

// "512M", "2g", "1.5GB", "100K", "1000B": the one rule of every size the
// command takes (--max-memory, farm submit --mem), K, M, G and T by 1024 as
// Slurm counts them. A bare number is refused: --mem's would be megabytes
// to Slurm and --max-memory's bytes to most tools. A usage Error naming
// `option` otherwise.
uint64_t ParseMemorySize(const std::string& option, const std::string& text);

// The size as --max-memory takes it, in its largest whole unit: "2G",
// "1536M", "1000B".
std::string SizeArgument(uint64_t bytes);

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
