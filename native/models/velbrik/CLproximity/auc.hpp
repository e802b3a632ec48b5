// Per-user ROC-AUC from the ranks of the held-out positives
// (calculate_auc_from_rank).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "models/velbrik/CLproximity/state.hpp"

namespace velbrik::auc {

// Ascending order of float32 values with every NaN after the numbers (+0 and
// -0 compare equal).  qsort needs a consistent order: one in which a NaN
// compares equal to everything is not transitive, and a C library may then
// read or write outside the row.
inline int compare_ranks(const void *a, const void *b) {
    const float x = *static_cast<const float *>(a);
    const float y = *static_cast<const float *>(b);
    const bool x_nan = x != x, y_nan = y != y;
    if (x_nan || y_nan) return static_cast<int>(x_nan) - static_cast<int>(y_nan);
    if (x > y) return 1;
    if (x < y) return -1;
    return 0;
}

// Sorts a user's row ascending.  Short rows without NaN (the usual case) are
// sorted in place by insertion, which is stable and so orders equal values
// (+0 and -0) exactly as the library's merge sort does; anything else goes
// to qsort with the comparator above.
inline void sort_row(float *row, std::int32_t n) {
    constexpr std::int32_t kInsertionLimit = 64;
    bool has_nan = false;
    for (std::int32_t i = 0; i < n; ++i) has_nan |= (row[i] != row[i]);
    if (has_nan || n > kInsertionLimit) {
        std::qsort(row, static_cast<std::size_t>(n), sizeof(float), compare_ranks);
        return;
    }
    for (std::int32_t i = 1; i < n; ++i) {
        const float x = row[i];
        std::int32_t j = i;
        for (; j > 0 && row[j - 1] > x; --j) row[j] = row[j - 1];
        row[j] = x;
    }
}

// Users without positives or without negatives get the value of a random
// ranking.  Otherwise the row is sorted and each rank loses the positives
// placed before it together with the others of its run of equal ranks (the
// positives whose scores tie count one another): a rank at position i of the
// row loses the position of the last entry of its run, i itself when its
// neighbours differ (a NaN equals nothing), never going below zero.  What
// remains is the number of negatives scored at least as high as that
// positive, so ties count as losses.
inline void user_auc(const CSRMatrix *ranks, const std::int32_t *num_train_positives, float *rank_data, float *auc,
                     std::int32_t user_id) {
    const float one = 1.0f, zero = 0.0f, half = 0.5f;
    const std::int32_t row_start = velbrik::row_start(ranks, user_id);
    const std::int32_t row_stop = velbrik::row_end(ranks, user_id);
    const std::int32_t num_positives = row_stop - row_start;
    // 32-bit arithmetic, wrapping instead of overflowing on absurd counts.
    const std::int32_t num_negatives = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(ranks->cols) - static_cast<std::uint32_t>(num_train_positives[user_id]) -
        static_cast<std::uint32_t>(num_positives));
    if (num_positives == 0 || num_negatives <= 0) {
        auc[user_id] = half;
        return;
    }
    float *row = rank_data + row_start;
    sort_row(row, num_positives);
    const float negatives = static_cast<float>(num_negatives);
    float s = zero;
    std::int32_t run_last = -1;  // last position of the run of position i
    for (std::int32_t i = 0; i < num_positives; ++i) {
        if (i > run_last) {
            run_last = i;
            while (run_last + 1 < num_positives && row[run_last + 1] == row[i]) ++run_last;
        }
        float rank = row[i] - static_cast<float>(run_last);
        if (zero > rank) rank = zero;
        s = (one - rank / negatives) + s;
    }
    auc[user_id] = s / static_cast<float>(num_positives);
}

// Every user's AUC, in a parallel region of `num_threads` threads (none
// without users), users in static blocks.
inline void all_users(const CSRMatrix *ranks, const std::int32_t *num_train_positives, float *rank_data, float *auc,
                      int num_threads) {
    const std::int32_t n_users = ranks->rows;
    if (n_users < 1) return;
#pragma omp parallel for schedule(static) num_threads(num_threads)
    for (std::int32_t user_id = 0; user_id < n_users; ++user_id)
        user_auc(ranks, num_train_positives, rank_data, auc, user_id);
}

}  // namespace velbrik::auc
