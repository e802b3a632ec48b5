// Top-n selection (top_n): each listed user's n best catalogue items, best
// first, without ever holding a users x items block of scores.
//
// The catalogue is packed into item panels once per call (panels.hpp).
// Users are taken in groups; a group's representations are built, and the
// group passes over the panels block by block (a block stays in the
// second-level cache while every register tile of the group reads it).  A
// tile of users is scored against a short chunk of a block into a small
// buffer (score_tile, the kernel of the grid, so every score has the bits
// of score_representations), and each user of the tile then selects from
// its chunk of scores:
//
//   while the user holds fewer than k items, every item is offered;
//   after that only the vectors with a score above the user's threshold
//   (the score of the worst item it holds) are looked at, found by the
//   vector kernel first_above; nearly all of the catalogue is rejected
//   there, four vectors of scores per comparison with the threshold.
//
// An offered item enters a heap of the user's k best unless its score is
// NaN, it is a padding lane past the last item, or it is in the user's
// exclusion row.  Items reach a user in increasing id order, so the
// exclusion row (ascending) is read with a cursor that only moves forward,
// straight from the caller's matrix, and an item whose score equals the
// threshold never displaces a held one: it has the higher id, and ties go
// to the lower id.
//
// A user's result depends only on its own scores and the order of the
// catalogue, so it is the same for every grouping of users, every thread
// count and every instruction set.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/dispatch.hpp"
#include "models/velbrik/CLproximity/kernels.hpp"
#include "models/velbrik/CLproximity/panels.hpp"
#include "models/velbrik/CLproximity/state.hpp"

namespace velbrik::topn {

// A selected item.
struct Pick {
    float score;
    std::int32_t item;
};

// a comes before b in a recommendation list: a higher score, or the same
// score and a lower item id.  (NaN scores are never selected.)
inline bool before(const Pick &a, const Pick &b) {
    return a.score > b.score || (a.score == b.score && a.item < b.item);
}

// What a top_n call reads and writes.
struct TopInputs {
    const CSRMatrix *item_features;  // the catalogue: one row per item
    const CSRMatrix *user_features;
    const std::int32_t *user_ids;  // user-feature rows of the listed users
    std::int32_t n_users;          // listed users
    const CSRMatrix *exclude;      // row i: items not to select for user i (ascending), or null
    std::int32_t n;                // slots per user in the outputs
    const FastVelbrik *model;
    std::int32_t *items;  // n per listed user: item ids, best first, then -1
    float *scores;        // their scores, then NaN
};

// The best k items offered so far to one user, in a heap whose front is
// the worst of them.
class Best {
  public:
    // Starts user i of `in` with room for k picks at `heap`.
    void reset(const TopInputs &in, std::int32_t i, Pick *heap, std::int32_t k) {
        heap_ = heap;
        k_ = k;
        count_ = 0;
        threshold_ = -INFINITY;
        n_items_ = in.item_features->rows;
        excluded_ = excluded_end_ = nullptr;
        if (in.exclude != nullptr) {
            excluded_ = in.exclude->indices + row_start(in.exclude, i);
            excluded_end_ = in.exclude->indices + row_end(in.exclude, i);
        }
    }

    // Selects from `vectors` vectors of W scores, those of the items
    // first_item, first_item + 1, ... in order.
    void select(const Kernels &kernel, const float *scores, std::size_t vectors, std::int64_t first_item) {
        if (k_ == 0) return;
        const int W = kernel.width;
        std::size_t v = 0;
        for (; v < vectors && count_ < k_; ++v) offer_vector(scores, v, W, first_item);
        if (count_ < k_) return;
        while ((v = kernel.above(scores, vectors, threshold_, v)) < vectors) offer_vector(scores, v++, W, first_item);
    }

    // Writes the picks best first into n slots, the unused ones as -1 and NaN.
    void write(std::int32_t *items, float *scores, std::int32_t n) {
        std::sort_heap(heap_, heap_ + count_, before);
        for (std::int32_t r = 0; r < count_; ++r) {
            items[r] = heap_[r].item;
            scores[r] = heap_[r].score;
        }
        for (std::int32_t r = count_; r < n; ++r) {
            items[r] = -1;
            scores[r] = NAN;
        }
    }

  private:
    void offer_vector(const float *scores, std::size_t v, int W, std::int64_t first_item) {
        const float *s = scores + v * W;
        const std::int64_t item0 = first_item + static_cast<std::int64_t>(v) * W;
        for (int lane = 0; lane < W; ++lane)
            if (s[lane] > threshold_ || count_ < k_) offer(s[lane], item0 + lane);
    }

    void offer(float score, std::int64_t item) {
        if (score != score || item >= n_items_) return;  // NaN, or a padding lane
        const Pick pick{score, static_cast<std::int32_t>(item)};
        if (count_ == k_ && !before(pick, heap_[0])) return;
        if (is_excluded(pick.item)) return;
        if (count_ < k_) {
            heap_[count_++] = pick;
            std::push_heap(heap_, heap_ + count_, before);
        } else {
            std::pop_heap(heap_, heap_ + k_, before);
            heap_[k_ - 1] = pick;
            std::push_heap(heap_, heap_ + k_, before);
        }
        if (count_ == k_) threshold_ = heap_[0].score;
    }

    // Items are asked about in increasing order, so the cursor in the
    // ascending exclusion row only moves forward.
    bool is_excluded(std::int32_t item) {
        while (excluded_ < excluded_end_ && *excluded_ < item) ++excluded_;
        return excluded_ < excluded_end_ && *excluded_ == item;
    }

    Pick *heap_ = nullptr;
    std::int32_t k_ = 0;
    std::int32_t count_ = 0;
    float threshold_ = -INFINITY;
    std::int32_t n_items_ = 0;
    const std::int32_t *excluded_ = nullptr;
    const std::int32_t *excluded_end_ = nullptr;
};

// Most users of a group (the scratch of their heaps is bounded apart).
inline constexpr int kMaxGroupUsers = 256;
// Bytes of the heaps of one group, at most (unless one tile needs more).
inline constexpr std::size_t kHeapBytes = 1 << 20;
// Bytes of panels per block: a part of the second-level cache.
inline constexpr std::size_t kBlockBytes = 512 * 1024;
// Bytes of the scores of one tile of users against one chunk of panels.
inline constexpr std::size_t kChunkBytes = 8 * 1024;

// The shape of a call's work: users per group, heap capacity, panels per
// chunk and per block.
struct Plan {
    std::int32_t k;     // picks per user: min(n, catalogue)
    int tile;           // users per register tile
    int group;          // users per group: a multiple of tile, or fewer than a tile
    int held;           // users a thread holds at a time: min(group, listed users)
    std::size_t chunk;  // panels scored per tile at a time
    std::size_t block;  // panels per block, a multiple of chunk
    std::int64_t n_groups;

    Plan(const TopInputs &in, const Kernels &kernel, std::size_t panel_floats, int num_threads) {
        k = std::min(in.n, in.item_features->rows);
        tile = kernel.tile_users;
        // Enough groups for every thread, each group's heaps within bounds.
        const std::int64_t per_thread = (static_cast<std::int64_t>(in.n_users) + num_threads - 1) / num_threads;
        const std::int64_t wanted = std::min<std::int64_t>(kMaxGroupUsers, std::max<std::int64_t>(per_thread, 1));
        const std::int64_t by_heap = static_cast<std::int64_t>(kHeapBytes / (sizeof(Pick) * std::max(k, 1)));
        const std::int64_t users = std::min(wanted, by_heap);
        // Fewer users per thread than a tile make a narrower tile (score_for),
        // not a padded one; large heaps never shrink a group below a tile.
        group =
            static_cast<int>(wanted < tile ? wanted : std::max<std::int64_t>(tile, (users + tile - 1) / tile * tile));
        held = static_cast<int>(std::min<std::int64_t>(group, in.n_users));
        chunk = std::max<std::size_t>(2, kChunkBytes / (sizeof(float) * kernel.width * tile));
        block = std::max<std::size_t>(1, kBlockBytes / (panel_floats * sizeof(float) * chunk)) * chunk;
        n_groups = (static_cast<std::int64_t>(in.n_users) + group - 1) / group;
    }
};

// Scratch of one thread: a group's representations and heaps, and the
// scores of one tile against one chunk.
struct TopScratch {
    frame::Scratch<float> reprs;
    frame::Scratch<float> chunk_scores;
    frame::Scratch<Pick> heaps;

    TopScratch(const Plan &plan, std::int32_t n_components, int width)
        : reprs((static_cast<std::size_t>(n_components) + 1) * plan.held),
          chunk_scores(plan.chunk * width * plan.tile),
          heaps(static_cast<std::size_t>(std::max(plan.k, 1)) * plan.held) {}
    bool ok() const { return frame::all_ok(reprs, chunk_scores, heaps); }
};

// A catalogue packed once (pack_catalogue) into memory that the caller keeps
// and hands to every top_users_packed call, so that a call that selects for
// a few users does not pack the whole catalogue again.
class PackedPanels {
  public:
    PackedPanels(const float *data, std::size_t count, std::size_t stride)
        : data_(data), count_(count), stride_(stride) {}
    std::size_t count() const { return count_; }
    std::size_t stride() const { return stride_; }
    const float *data() const { return data_; }

  private:
    const float *data_;
    std::size_t count_;
    std::size_t stride_;
};

// Panels of the catalogue's items with `n_components`: (count, floats per panel).
inline std::size_t panel_count(std::int32_t n_items, int width) {
    return (static_cast<std::size_t>(n_items) + width - 1) / width;
}
inline std::size_t panel_stride(std::int32_t n_components, int width) {
    return (static_cast<std::size_t>(n_components) + 1) * width;
}

// Selects for the listed users of group `group` and writes their results.
template <class Panels>
inline void top_group(const TopInputs &in, const Plan &plan, const Kernels &kernel, const Panels &items,
                      TopScratch &scratch, std::int64_t group) {
    const FastVelbrik *model = in.model;
    const std::int32_t n = model->n_components;
    const std::int64_t first = group * plan.group;
    const int users = static_cast<int>(std::min<std::int64_t>(plan.group, in.n_users - first));
    Best best[kMaxGroupUsers];
    for (int g = 0; g < users; ++g) {
        const std::int32_t i = static_cast<std::int32_t>(first + g);
        build_representation(in.user_features, model->user_feature_embeddings, model->user_feature_biases, model,
                             in.user_ids[i], model->user_scale,
                             scratch.reprs.get() + static_cast<std::size_t>(g) * (n + 1));
        best[g].reset(in, i, scratch.heaps.get() + static_cast<std::size_t>(g) * plan.k, plan.k);
    }
    const std::size_t row = plan.chunk * kernel.width;  // one user's scores of a chunk
    const float *tile[panels::kMaxTileUsers];
    for (std::size_t p0 = 0; p0 < items.count(); p0 += plan.block) {
        const std::size_t block_end = std::min(items.count(), p0 + plan.block);
        for (int t = 0; t < users; t += plan.tile) {
            const int in_tile = std::min(plan.tile, users - t);
            int lanes = plan.tile;
            const ScoreFn score = kernel.score_for(in_tile, lanes);
            // Lanes of an incomplete tile repeat its last user.
            for (int g = 0; g < lanes; ++g)
                tile[g] = scratch.reprs.get() + static_cast<std::size_t>(t + std::min(g, in_tile - 1)) * (n + 1);
            for (std::size_t q = p0; q < block_end; q += plan.chunk) {
                const std::size_t len = std::min(plan.chunk, block_end - q);
                score(tile, n, items.data() + q * items.stride(), len, scratch.chunk_scores.get(), row);
                for (int g = 0; g < in_tile; ++g)
                    best[t + g].select(kernel, scratch.chunk_scores.get() + g * row, len,
                                       static_cast<std::int64_t>(q) * kernel.width);
            }
        }
    }
    for (int g = 0; g < users; ++g) {
        const std::size_t at = static_cast<std::size_t>(first + g) * in.n;
        best[g].write(in.items + at, in.scores + at, in.n);
    }
}

// Fills the outputs of every listed user in a parallel region of
// `num_threads` threads: the catalogue packed into panels once, then the
// groups of users, one at a time to whichever thread asks next.  A thread
// without scratch takes no part; when no thread has scratch nothing is
// selected (and the failure is recorded).
inline void top_users(const TopInputs &in, int num_threads) {
    const Kernels &kernel = kernels();
    const std::int32_t n_components = in.model->n_components;
    if (in.item_features->rows == 0) {
        // Nothing to select from: every slot unused.
        Best none;
        for (std::int32_t i = 0; i < in.n_users; ++i) {
            const std::size_t at = static_cast<std::size_t>(i) * in.n;
            none.write(in.items + at, in.scores + at, in.n);
        }
        return;
    }
    panels::ItemPanels items(in.model, in.item_features->rows, kernel.width);
    if (!items.ok()) {
        ORVANE_MEMORY_ERROR("top_n", "malloc failed\n");
        return;
    }
    const Plan plan(in, kernel, items.stride(), num_threads);
    frame::Team team("top_n", "malloc failed");
    frame::Team::Counter next_panel{0}, next_group{0};
#pragma omp parallel num_threads(num_threads)
    {
        TopScratch scratch(plan, n_components, kernel.width);
        const bool ok = scratch.ok();
        team.joined(ok);
        team.share<false>(ok, next_panel, static_cast<std::int64_t>(items.count()), [&](std::int64_t p) {
            items.pack_panel(static_cast<std::size_t>(p), in.item_features, in.model, scratch.reprs.get());
        });
        team.share<true>(ok, next_group, plan.n_groups,
                         [&](std::int64_t group) { top_group(in, plan, kernel, items, scratch, group); });
    }
    team.settle();
}

// Packs every row of `item_features` into `out` (panel_count x
// panel_stride floats), the panels top_n packs for itself, in a parallel
// region of `num_threads` threads.  A thread without scratch packs nothing
// (and the failure is recorded).
inline void pack_catalogue(const CSRMatrix *item_features, const FastVelbrik *model, float *out, int num_threads) {
    const Kernels &kernel = kernels();
    const std::int32_t n_items = item_features->rows;
    const std::size_t count = panel_count(n_items, kernel.width);
    const std::size_t stride = panel_stride(model->n_components, kernel.width);
    frame::Team team("pack_items", "malloc failed");
    frame::Team::Counter next_panel{0};
#pragma omp parallel num_threads(num_threads)
    {
        frame::Scratch<float> repr(static_cast<std::size_t>(model->n_components) + 1);
        const bool ok = repr.ok();
        team.joined(ok);
        team.share<false>(ok, next_panel, static_cast<std::int64_t>(count), [&](std::int64_t p) {
            panels::pack_panel_at(out + static_cast<std::size_t>(p) * stride, static_cast<std::size_t>(p), kernel.width,
                                  n_items, item_features, model, repr.get());
        });
    }
    team.settle();
}

// As top_users, over a catalogue packed by pack_catalogue: the same lists and
// scores, bit for bit, without packing.
inline void top_users_packed(const TopInputs &in, const PackedPanels &items, int num_threads) {
    const Kernels &kernel = kernels();
    if (in.item_features->rows == 0) {
        Best none;
        for (std::int32_t i = 0; i < in.n_users; ++i) {
            const std::size_t at = static_cast<std::size_t>(i) * in.n;
            none.write(in.items + at, in.scores + at, in.n);
        }
        return;
    }
    const Plan plan(in, kernel, items.stride(), num_threads);
    frame::Team team("top_n_packed", "malloc failed");
    frame::Team::Counter next_group{0};
#pragma omp parallel num_threads(num_threads)
    {
        TopScratch scratch(plan, in.model->n_components, kernel.width);
        const bool ok = scratch.ok();
        team.joined(ok);
        team.share<true>(ok, next_group, plan.n_groups,
                         [&](std::int64_t group) { top_group(in, plan, kernel, items, scratch, group); });
    }
    team.settle();
}

}  // namespace velbrik::topn
