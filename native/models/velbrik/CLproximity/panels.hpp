// Scoring groups of users against the whole catalogue, vectorised across
// items, in the manner of a blocked matrix product:
//
//   packing       ItemPanels: item representations, W items per panel,
//                 stored component-major (panel[c * W + lane], bias at c = n);
//   inner kernel  score_tile<W, G> (tiles.hpp): a register tile of G users
//                 against two panels, so each panel load feeds G users and
//                 2 G add chains are in flight;
//   blocking      score_group: a group of users passes over the catalogue
//                 block by block, each block read from memory once per group;
//   dispatch      the kernels of the instruction set chosen once per process
//                 (dispatch.hpp).
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame/scratch.hpp"
#include "models/velbrik/CLproximity/dispatch.hpp"
#include "models/velbrik/CLproximity/kernels.hpp"

namespace velbrik::panels {

// Most users per register tile (the kernel's `tile_users`).
inline constexpr int kMaxTileUsers = 8;

// Users scored together, block of items by block of items (see score_group).
inline constexpr int kGroupUsers = 8;

// Bytes of panels per item block: small enough to stay in the first-level
// data cache while every tile of a group passes over it.
inline constexpr std::size_t kBlockBytes = 32 * 1024;

// Scores `n_users` (at most kGroupUsers) representations against every
// panel; user u's scores go to out + u * out_stride, padded to whole panels
// (the buffer must hold kGroupUsers rows: lanes of an incomplete tile repeat
// the last user into the rows after it).  The catalogue is taken in blocks
// of panels, each read from memory once for the whole group and from cache
// for each of its tiles.
template <class Panels>
inline void score_group(const Kernels &kernel, const float *const *users, int n_users, std::int32_t n,
                        const Panels &items, float *out, std::size_t out_stride) {
    const std::size_t panel_bytes = items.stride() * sizeof(float);
    const std::size_t block = std::max<std::size_t>(2, kBlockBytes / panel_bytes);
    const float *tile[kMaxTileUsers];
    for (std::size_t p0 = 0; p0 < items.count(); p0 += block) {
        const std::size_t len = std::min(block, items.count() - p0);
        for (int t = 0; t < n_users; t += kernel.tile_users) {
            for (int g = 0; g < kernel.tile_users; ++g) tile[g] = users[std::min(t + g, n_users - 1)];
            kernel.score(tile, n, items.data() + p0 * items.stride(), len,
                         out + static_cast<std::size_t>(t) * out_stride + p0 * kernel.width, out_stride);
        }
    }
}

// Fills `panel`, panel p of the catalogue's rows [0, n_items) in panels of
// `width` items (lanes past the last item are zero); `repr` is scratch of
// n_components + 1 floats.
inline void pack_panel_at(float *panel, std::size_t p, int width, std::int32_t n_items, const CSRMatrix *item_features,
                          const FastVelbrik *model, float *repr) {
    const std::int32_t n = model->n_components;
    for (int lane = 0; lane < width; ++lane) {
        const std::int64_t item = static_cast<std::int64_t>(p) * width + lane;
        if (item < n_items) {
            build_representation(item_features, model->item_feature_embeddings, model->item_feature_biases, model,
                                 static_cast<std::int32_t>(item), model->item_scale, repr);
            for (std::int32_t c = 0; c <= n; ++c) panel[c * width + lane] = repr[c];
        } else {
            for (std::int32_t c = 0; c <= n; ++c) panel[c * width + lane] = 0.0f;
        }
    }
}

// Item representations of rows [0, n_items), packed into panels of `width`
// items (lanes past the last item are zero).  Shared by all threads of a
// call and built once, in parallel, a panel at a time.
class ItemPanels {
  public:
    ItemPanels(const FastVelbrik *model, std::int32_t n_items, int width)
        : width_(width), n_(model->n_components), n_items_(n_items) {
        count_ = (static_cast<std::size_t>(n_items) + width - 1) / width;
        const std::size_t bytes = count_ * stride() * sizeof(float);
        data_ = frame::Scratch<float>::aligned(64, ((bytes + 63) / 64 * 64 + 64) / sizeof(float));
    }
    bool ok() const { return data_.ok(); }
    std::size_t count() const { return count_; }
    std::size_t stride() const { return static_cast<std::size_t>(n_ + 1) * width_; }
    const float *data() const { return data_.get(); }

    // Fills panel p; `repr` is scratch of n_components + 1 floats.
    void pack_panel(std::size_t p, const CSRMatrix *item_features, const FastVelbrik *model, float *repr) {
        pack_panel_at(data_.get() + p * stride(), p, width_, n_items_, item_features, model, repr);
    }

  private:
    int width_;
    std::int32_t n_;
    std::int32_t n_items_;
    std::size_t count_ = 0;
    frame::Scratch<float> data_;
};

}  // namespace velbrik::panels
