// The calls of the WARP and k-OS WARP trainers, sequential (_native_warp,
// _native_kos) and over a thread team (_team_warp): their signature tables,
// the epoch a bound call describes, and the checks of its inputs (built on
// the limit checks of frame/limits.hpp, limits.hpp and epoch_index.hpp), one
// home for each, which the sequential and the team module share.  Each
// module checks num_threads itself, as its own table reads it.  (fit_bpr
// shares the example table; its checks sit beside its own signature.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/epoch_index.hpp"
#include "models/velbrik/CLproximity/kos.hpp"
#include "models/velbrik/CLproximity/limits.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/warp.hpp"

namespace velbrik {

// Parameters of the trainers that visit (user, item, label, weight)
// examples in a given order: fit_warp and fit_bpr.
inline constexpr frame::Param kExampleEpochParams[] = {
    {"item_features", frame::Kind::Typed, &kCSRMatrix},
    {"user_features", frame::Kind::Typed, &kCSRMatrix},
    {"interactions", frame::Kind::Typed, &kCSRMatrix},
    {"user_ids", frame::Kind::IntVec},
    {"item_ids", frame::Kind::IntVec},
    {"Y", frame::Kind::FltVec},
    {"sample_weight", frame::Kind::FltVec},
    {"shuffle_indices", frame::Kind::IntVec},
    {"model", frame::Kind::Typed, &kFastVelbrik},
    {"learning_rate", frame::Kind::Double},
    {"item_alpha", frame::Kind::Double},
    {"user_alpha", frame::Kind::Double},
    {"num_threads", frame::Kind::Int},
    {"random_state", frame::Kind::Object},
    {"verbose", frame::Kind::Bool, nullptr, frame::Default::False},
};

// Parameters of fit_warp_kos, which visits users.
inline constexpr frame::Param kKosEpochParams[] = {
    {"item_features", frame::Kind::Typed, &kCSRMatrix},
    {"user_features", frame::Kind::Typed, &kCSRMatrix},
    {"data", frame::Kind::Typed, &kCSRMatrix},
    {"user_ids", frame::Kind::IntVec},
    {"shuffle_indices", frame::Kind::IntVec},
    {"model", frame::Kind::Typed, &kFastVelbrik},
    {"learning_rate", frame::Kind::Double},
    {"item_alpha", frame::Kind::Double},
    {"user_alpha", frame::Kind::Double},
    {"k", frame::Kind::Int},
    {"n", frame::Kind::Int},
    {"num_threads", frame::Kind::Int},
    {"random_state", frame::Kind::Object},
    {"verbose", frame::Kind::Bool, nullptr, frame::Default::False},
};

// A team trainer's parameters: the sequential trainer's, without
// learning_rate and with the generators' seed in place of random_state.
template <std::size_t N>
constexpr std::array<frame::Param, N - 1> team_params(const frame::Param (&sequential)[N]) {
    std::array<frame::Param, N - 1> team{};
    std::size_t j = 0;
    for (const frame::Param &p : sequential) {
        if (frame::detail::same_text(p.name, "learning_rate")) continue;
        team[j++] = frame::detail::same_text(p.name, "random_state") ? frame::Param{"seed", frame::Kind::U64} : p;
    }
    return team;
}

inline constexpr auto kTeamExampleEpochParams = team_params(kExampleEpochParams);
inline constexpr auto kTeamKosEpochParams = team_params(kKosEpochParams);

// ---------------------------------------------------------------------------
// fit_warp

// The WARP epoch of a bound call of either fit_warp.
template <const frame::Signature &Sig>
warp::Epoch warp_epoch(const frame::Args<Sig> &a) {
    const auto Y = a.template get<"Y">();
    return {.item_features = a.template get<"item_features", CSRMatrix>(),
            .user_features = a.template get<"user_features", CSRMatrix>(),
            .interactions = a.template get<"interactions", CSRMatrix>(),
            .user_ids = a.template get<"user_ids">(),
            .item_ids = a.template get<"item_ids">(),
            .Y = Y,
            .sample_weight = a.template get<"sample_weight">(),
            .shuffle_indices = a.template get<"shuffle_indices">(),
            .no_examples = static_cast<std::int32_t>(Y.size),
            .model = a.template get<"model", FastVelbrik>(),
            .item_alpha = a.template get<"item_alpha">(),
            .user_alpha = a.template get<"user_alpha">()};
}

namespace warp {

// Everything the epoch indexes with is in range (epoch_index.hpp); otherwise
// the "[ERROR] <fn>: ..." line of the first misfit, and false.
inline bool inputs_fit(const Epoch &e, const char *fn) {
    using namespace frame::limits;
    const Py_ssize_t n = e.Y.size;
    if (!length_fits(fn, "Y", e.Y.size) || !velbrik::limits::model_fits(fn, e.model) ||
        !velbrik::limits::has_catalogue(fn, e.item_features) ||
        !length_at_least(fn, "shuffle_indices", e.shuffle_indices.size, n, "no_examples"))
        return false;
    // The visiting order selects positions of all four example arrays.
    Py_ssize_t positions = e.Y.size;
    const char *shortest = "length of Y";
    if (e.user_ids.size < positions) positions = e.user_ids.size, shortest = "length of user_ids";
    if (e.item_ids.size < positions) positions = e.item_ids.size, shortest = "length of item_ids";
    if (e.sample_weight.size < positions) positions = e.sample_weight.size, shortest = "length of sample_weight";
    if (!ids_below(fn, "shuffle_indices", e.shuffle_indices.data, n, static_cast<std::int32_t>(positions), shortest))
        return false;
    const EpochIndex index = example_index(fn, e.item_features, e.user_features, e.interactions, e.user_ids, e.item_ids,
                                           e.shuffle_indices, e.model);
    return epoch_rows_fit(index, n, e.shuffle_indices.data, "rows of interactions") && epoch_memory_fits(index, {});
}

}  // namespace warp

// ---------------------------------------------------------------------------
// fit_warp_kos

// The k-OS epoch of a bound call of either fit_warp_kos.
template <const frame::Signature &Sig>
kos::Epoch kos_epoch(const frame::Args<Sig> &a) {
    const auto user_ids = a.template get<"user_ids">();
    return {.item_features = a.template get<"item_features", CSRMatrix>(),
            .user_features = a.template get<"user_features", CSRMatrix>(),
            .data = a.template get<"data", CSRMatrix>(),
            .user_ids = user_ids.data,
            .shuffle_indices = a.template get<"shuffle_indices">().data,
            .no_examples = static_cast<std::int32_t>(user_ids.size),
            .item_alpha = a.template get<"item_alpha">(),
            .user_alpha = a.template get<"user_alpha">(),
            .k = a.template get<"k">(),
            .n = a.template get<"n">()};
}

namespace kos {

// k and n at least 1 and a catalogue of items: each misfit reported (its
// "[ERROR] <fn>: ..." line), then false.
inline bool limits_fit(const Epoch &e, const char *fn) {
    bool refused = !frame::limits::at_least(fn, "k", e.k, 1);
    refused = !frame::limits::at_least(fn, "n", e.n, 1) || refused;
    refused = !limits::has_catalogue(fn, e.item_features) || refused;
    return !refused;
}

// Everything else the epoch indexes with is in range (epoch_index.hpp);
// otherwise the line of the first misfit, and false.
inline bool inputs_fit(const Epoch &e, frame::Vec<std::int32_t> user_ids, frame::Vec<std::int32_t> shuffle_indices,
                       const FastVelbrik *model, const char *fn) {
    using namespace frame::limits;
    namespace vl = velbrik::limits;
    const Py_ssize_t n = user_ids.size;
    if (!length_fits(fn, "user_ids", n) || !vl::model_fits(fn, model) ||
        !length_at_least(fn, "shuffle_indices", shuffle_indices.size, n, "no_examples") ||
        !ids_below(fn, "shuffle_indices", e.shuffle_indices, n, e.no_examples, "no_examples"))
        return false;
    const EpochIndex index{.fn = fn,
                           .item_features = e.item_features,
                           .user_features = e.user_features,
                           .positives = e.data,
                           .positives_name = "data",
                           .user_ids = user_ids,
                           .item_ids = {},
                           .has_item_ids = false,
                           .shuffle_indices = shuffle_indices,
                           .model = model};
    return epoch_rows_fit(index, n, e.shuffle_indices, "rows of data") &&
           vl::csr_columns_below(fn, "data", e.data, e.item_features->rows, "rows of item_features") &&
           epoch_memory_fits(index, {});
}

}  // namespace kos

}  // namespace velbrik
