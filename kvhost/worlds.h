// "PF World Suite" 2: images the effect makes and gives back (worlds.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "kvhost/image.h"

namespace kvhost {

struct HostState;

struct WorldStore {
    Image* New(int width, int height, int bits);  // unfilled; owned here
    bool Dispose(Image* image);                   // false: not one of ours
    bool Owns(const Image* image) const { return images.count(const_cast<Image*>(image)) != 0; }
    std::map<Image*, std::unique_ptr<Image>> images;
    // Handles, worlds or tables given back that the host never gave out.
    int64_t unknown_disposals = 0;
};

void InstallWorlds(HostState& h);

}  // namespace kvhost
