// "PF KV Channel Suite" 1: the auxiliary channels of the layer being
// rendered (or, between renders, of the event layer), handed out at the
// render scale by nearest neighbour.
#include "kvhost/channels.h"

#include <algorithm>
#include <cstring>

#include "kvhost/host_state.h"
#include "threads/pool.h"

namespace kvhost {
namespace {

// What we keep in the reserved bytes of the effect's records.
constexpr uint32_t kHandleMagic = 0x4B564348;  // "KVCH"
constexpr uint32_t kBlockMagic = 0x4B564342;   // "KVCB"
struct HandlePrivate {
    uint32_t magic;
    uint32_t index;  // the channel's position in the layer's list
};
struct BlockPrivate {
    uint32_t magic;
    uint32_t pad;
    uint64_t id;  // key of the block's storage in the host
};
static_assert(sizeof(HandlePrivate) <= sizeof(kv::ChannelHandle::host_reserved));
static_assert(sizeof(BlockPrivate) <= sizeof(kv::ChannelBlock::host_reserved));

// The layer whose channels are served now, and at which scale.
const Layer* ServedLayer(HostState& h, RenderScale* scale) {
    if (const RenderRequest* r = h.render.request) {
        *scale = r->scale;
        return r->layer;
    }
    *scale = h.channels.event_scale;
    return h.channels.event_layer;
}

int32_t CountChannels(void* ref, int32_t layer, int32_t* count) {
    HostState& h = HostState::Of(ref);
    if (int32_t err = h.Enter("ChannelSuite.CountChannels")) return err;
    if (!count) return kv::ErrHostService;
    *count = 0;
    RenderScale scale;
    const Layer* l = ServedLayer(h, &scale);
    if (layer != 0 || !l) return kv::ErrHostService;
    *count = int32_t(l->channels.size());
    return 0;
}

int32_t FindChannelByType(void* ref, int32_t layer, uint32_t type, uint8_t* found,
                          kv::ChannelHandle* handle, kv::ChannelInfo* info) {
    HostState& h = HostState::Of(ref);
    if (int32_t err = h.Enter("ChannelSuite.FindChannelByType")) return err;
    if (!found || !handle || !info) return kv::ErrHostService;
    *found = 0;
    RenderScale scale;
    const Layer* l = ServedLayer(h, &scale);
    if (layer != 0 || !l) return kv::ErrHostService;
    for (size_t i = 0; i < l->channels.size(); ++i) {
        const Channel& c = l->channels[i];
        if (c.type != type) continue;
        std::memset(handle, 0, sizeof *handle);
        std::memset(info, 0, sizeof *info);
        const HandlePrivate p{kHandleMagic, uint32_t(i)};
        std::memcpy(handle->host_reserved, &p, sizeof p);
        std::memcpy(info->host_reserved, &c.type, sizeof c.type);
        info->data_type = c.data_type;
        *found = 1;
        return 0;
    }
    return 0;
}

// The block is always served in the channel's own data type (the block
// says which); the type asked for is not converted to.
int32_t CheckoutChannel(void* ref, kv::ChannelHandle* handle, int32_t time, int32_t /*step*/,
                        uint32_t /*scale*/, uint32_t /*data_type*/, kv::ChannelBlock* block) {
    HostState& h = HostState::Of(ref);
    if (int32_t err = h.Enter("ChannelSuite.CheckoutChannel")) return err;
    if (!handle || !block) return kv::ErrHostService;
    HandlePrivate hp;
    std::memcpy(&hp, handle->host_reserved, sizeof hp);
    RenderScale rs;
    const Layer* l = ServedLayer(h, &rs);
    if (hp.magic != kHandleMagic || !l || hp.index >= l->channels.size()) return kv::ErrHostService;
    const Channel& c = l->channels[hp.index];

    const int dim = std::max(1, c.dimension);
    const int64_t src_row = c.row_bytes > 0 ? c.row_bytes / 4 : int64_t(c.width) * dim;
    const int64_t pad = src_row - int64_t(c.width) * dim;  // floats after a row's pixels
    auto at = c.values_at_time.find(time);
    const std::span<const float> values = at != c.values_at_time.end() ? std::span<const float>(at->second)
                                          : !c.view.empty()                ? c.view
                                                                           : std::span<const float>(c.values);
    if (c.width <= 0 || c.height <= 0 || pad < 0 || int64_t(values.size()) < src_row * c.height)
        return kv::ErrHostService;

    const int sw = ScaledLength(c.width, rs.x_num, rs.x_den);
    const int sh = ScaledLength(c.height, rs.y_num, rs.y_den);
    const int bw = std::max(0, c.block_width.value_or(sw));
    const int bh = std::max(0, c.block_height.value_or(sh));
    const int64_t row = int64_t(bw) * dim + pad;  // the padding is kept as it is

    // At the layer's own size, with the layer's own row length, the block is
    // the channel's first rows as they lie: handed out where they are, as a
    // host hands out its own buffers (the effect only reads them).
    const bool as_stored = sw == c.width && sh == c.height && bw == c.width && bh <= c.height;
    Block data;
    if (!as_stored) {
        data = Block(size_t(std::max<int64_t>(1, row * bh)) * sizeof(float));
        std::vector<int> source_x(static_cast<size_t>(bw));
        bool same_columns = bw <= c.width;
        for (int x = 0; x < bw; ++x) {
            source_x[size_t(x)] = NearestIndex(x, c.width, sw);
            same_columns = same_columns && source_x[size_t(x)] == x;
        }
        threads::ParallelFor(
            bh,
            [&](int64_t y) -> int32_t {
                const float* s = values.data() + src_row * NearestIndex(y, c.height, sh);
                float* d = data.as<float>() + row * y;
                if (same_columns) {
                    std::copy_n(s, int64_t(bw) * dim, d);
                } else {
                    for (int x = 0; x < bw; ++x)
                        std::copy_n(s + int64_t(source_x[size_t(x)]) * dim, dim, d + int64_t(x) * dim);
                }
                std::copy_n(s + int64_t(c.width) * dim, pad, d + int64_t(bw) * dim);
                return 0;
            },
            threads::ForPixels(h.rows.Now(), int64_t(bw) * bh * dim));
    }

    std::memset(block, 0, sizeof *block);
    const uint64_t id = ++h.channels.next_block_id;
    const BlockPrivate bp{kBlockMagic, 0, id};
    std::memcpy(block->host_reserved, &bp, sizeof bp);
    block->width = bw;
    block->height = bh;
    block->dimension = dim;
    block->row_bytes = int32_t(row * 4);
    block->data_type = c.data_type;
    auto& stored = h.channels.blocks[id];
    stored = std::move(data);
    block->first_value = as_stored ? const_cast<float*>(values.data()) : static_cast<void*>(stored.data());
    h.ledger.Open("channel");
    return 0;
}

int32_t CheckinChannel(void* ref, kv::ChannelHandle* /*handle*/, kv::ChannelBlock* block) {
    HostState& h = HostState::Of(ref);
    // A block handed back is taken back even when the host then reports a failure.
    const int32_t fault = h.Enter("ChannelSuite.CheckinChannel");
    if (!block) return kv::ErrHostService;
    BlockPrivate bp;
    std::memcpy(&bp, block->host_reserved, sizeof bp);
    auto& blocks = h.channels.blocks;
    auto it = blocks.find(bp.id);
    if (bp.magic != kBlockMagic || it == blocks.end()) return fault ? fault : kv::ErrHostService;
    blocks.erase(it);
    block->first_value = nullptr;
    h.ledger.Close("channel");
    return fault;
}

kv::ChannelSuite MakeChannelSuite() {
    kv::ChannelSuite s{};
    s.count_channels = CountChannels;
    s.find_channel_by_type = FindChannelByType;
    s.checkout_channel = CheckoutChannel;
    s.checkin_channel = CheckinChannel;
    return s;
}
const kv::ChannelSuite kChannels = MakeChannelSuite();

}  // namespace

void InstallChannels(HostState& h) {
    h.suites.Register(kv::kChannelSuite, kv::kSuiteVersion1, &kChannels);
}

}  // namespace kvhost
