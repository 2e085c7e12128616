// A picture's worth of plain values from the host's block cache, not
// initialised: every value is written before it is read, on the pool, which
// also spreads the first touch of fresh pages over the cores (a vector's
// zeroing and page faults on one thread took a tenth of a frame). Kept from
// layer to layer and, with its owner, from frame to frame.
#pragma once

#include <cstddef>
#include <type_traits>

#include "kvhost/image.h"

namespace dcli::lens {

template <typename T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    // Room for n values; what it held is gone when it grows.
    void Fit(size_t n) {
        if (n * sizeof(T) > block_.size()) block_ = kvhost::Block(n * sizeof(T));
        size_ = n;
    }
    size_t size() const { return size_; }
    T* data() { return block_.as<T>(); }
    const T* data() const { return block_.as<T>(); }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }

private:
    kvhost::Block block_;
    size_t size_ = 0;
};

}  // namespace dcli::lens
