// What an epoch indexes with.
//
// Every trainer checks, before it touches the model, takes a lock or
// allocates, that the ids it will index with are in range and that none of
// the arrays it indexes with shares memory with the model, so that a call
// whose arguments do not fit together is reported (one "[ERROR]" line, model
// untouched) instead of reading or writing out of bounds.  Each trainer
// checks its own scalars and lengths first, then these.
#pragma once

#include <cstdint>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/limits.hpp"
#include "models/velbrik/CLproximity/state.hpp"

namespace velbrik {

// The arguments an epoch indexes with; `positives` is the users x items
// matrix of known positives, named `positives_name` ("interactions", "data").
struct EpochIndex {
    const char *fn;
    const CSRMatrix *item_features;
    const CSRMatrix *user_features;
    const CSRMatrix *positives;
    const char *positives_name;
    frame::Vec<std::int32_t> user_ids;
    frame::Vec<std::int32_t> item_ids;  // when has_item_ids (not for the k-OS trainer)
    bool has_item_ids;
    frame::Vec<std::int32_t> shuffle_indices;
    const FastVelbrik *model;
};

// The index of an example trainer (fit_warp, fit_bpr): positives in
// `interactions`, one user and one item id per example.
inline EpochIndex example_index(const char *fn, const CSRMatrix *item_features, const CSRMatrix *user_features,
                                const CSRMatrix *interactions, frame::Vec<std::int32_t> user_ids,
                                frame::Vec<std::int32_t> item_ids, frame::Vec<std::int32_t> shuffle_indices,
                                const FastVelbrik *model) {
    return {fn,       item_features, user_features, interactions,    "interactions",
            user_ids, item_ids,      true,          shuffle_indices, model};
}

// The first `n` user ids (and item ids), or those at the positions `at`
// selects, are rows of the feature matrices and of the positives (whose
// row bound names it), both feature matrices fit the model and the
// positives are sound.
inline bool epoch_rows_fit(const EpochIndex &e, Py_ssize_t n, const std::int32_t *at, const char *positives_rows) {
    using frame::limits::ids_below;
    namespace vl = velbrik::limits;
    const vl::RowBound users = vl::tighter(e.user_features, "rows of user_features", e.positives, positives_rows);
    return ids_below(e.fn, "user_ids", e.user_ids.data, n, users.rows, users.what, at) &&
           (!e.has_item_ids ||
            ids_below(e.fn, "item_ids", e.item_ids.data, n, e.item_features->rows, "rows of item_features", at)) &&
           vl::features_fit(e.fn, e.item_features, e.user_features, e.model) &&
           vl::csr_sound(e.fn, e.positives_name, e.positives);
}

// None of the arrays the epoch indexes with shares memory with the model or
// with `written`, the other memory the call writes.
inline bool epoch_memory_fits(const EpochIndex &e, frame::limits::Spans written) {
    namespace vl = velbrik::limits;
    frame::limits::Spans indexing{vl::span_of("user_ids", e.user_ids)};
    if (e.has_item_ids) indexing.add(vl::span_of("item_ids", e.item_ids));
    indexing.add(vl::span_of("shuffle_indices", e.shuffle_indices));
    vl::add_csr(vl::add_features(indexing, e.item_features, e.user_features), e.positives, e.positives_name);
    return frame::limits::disjoint(e.fn, indexing, vl::add_model(written, e.model));
}

}  // namespace velbrik
