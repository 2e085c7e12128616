// What the tests of kvhost's services share: a suite acquired for a scope,
// the callbacks of a loaded module, an image's values read and set.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvhost/image.h"
#include "threads/pool.h"
#include "tests/support/fixture.h"

namespace services {

using namespace testing_kv;
using kvhost::Image;

// Helpers the service tests share, all working against a live host. A suite is acquired through
// the broker and released when its scope ends, so each test's calls go through the same function
// tables a module would use. The pixel helpers address an image by its own bit depth, so one check
// serves 8, 16 and 32 bits.
constexpr int32_t kErrHost = kv::ErrHostService;
constexpr kv::Fixed kOne = 1 << 16;

// A suite table acquired through the broker for the length of a scope.
template <typename T>
class Suite {
public:
    // A failed acquire is recorded but does not end the test. The name is kept as a pointer, so it
    // must outlive the suite.
    Suite(kvhost::Host& h, const char* name, int32_t version = 1) : h_(h), name_(name), version_(version) {
        const void* t = nullptr;
        EXPECT_EQ(h.in().broker->acquire(name, version, &t), 0);
        table_ = static_cast<const T*>(t);
    }
    // Releases under the same name and version that were acquired; the host must still be alive
    // here.
    ~Suite() { h_.in().broker->release(name_, version_); }
    const T* operator->() const { return table_; }

private:
    kvhost::Host& h_;
    const char* name_;
    int32_t version_;
    const T* table_ = nullptr;
};

class Services : public DirectCallTest {
protected:
    template <typename Fn>
    Fn Callback(int32_t id) {
        void* fn = nullptr;
        EXPECT_EQ(host->in().utils->get_callback(ref(), 1, 1, id, &fn), 0);
        // The cast is unchecked: the caller must name the function type that belongs to this id.
        return reinterpret_cast<Fn>(fn);
    }
};

inline float Value(const Image& img, int x, int y, int c) {
    switch (img.bits()) {
        // Rows are addressed in bytes, so the wider depths cast first and then index in channels.
        // Values come back in the depth's own units, not scaled to 0..1.
        case 8: return img.row(y)[x * 4 + c];
        case 16: return reinterpret_cast<const uint16_t*>(img.row(y))[x * 4 + c];
        default: return reinterpret_cast<const float*>(img.row(y))[x * 4 + c];
    }
}
inline void SetValue(Image& img, int x, int y, int c, float v) {
    switch (img.bits()) {
        // The cast drops the fraction, so 7.9 is stored as 7; v must fit the depth's range.
        case 8: img.row(y)[x * 4 + c] = uint8_t(v); break;
        case 16: reinterpret_cast<uint16_t*>(img.row(y))[x * 4 + c] = uint16_t(v); break;
        default: reinterpret_cast<float*>(img.row(y))[x * 4 + c] = v;
    }
}
inline void FillAll(Image& img, const float (&px)[4]) {
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            for (int c = 0; c < 4; ++c) SetValue(img, x, y, c, px[c]);
}
inline double Mean(const Image& img, int c) {
    double s = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) s += Value(img, x, y, c);
    // The product is taken in double so that a large image cannot overflow int. An empty image
    // gives NaN.
    return s / (double(img.width()) * img.height());
}

}  // namespace services
