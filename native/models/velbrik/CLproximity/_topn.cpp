// top_n (topn.hpp): its signature, the checks of its inputs, and the call,
// with the interpreter lock released.
#include <cstdint>

#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/limits.hpp"
#include "models/velbrik/CLproximity/state.hpp"
#include "models/velbrik/CLproximity/topn.hpp"

namespace velbrik {
namespace {

using frame::Default;
using frame::Kind;

// The parameter table of top_n, in positional order. exclude has no default, but the prose lets it
// be None, and check_top_inputs treats a null exclude as no exclusions.
constexpr frame::Param kTopParams[] = {
    {"item_features", Kind::Typed, &kCSRMatrix},
    {"user_features", Kind::Typed, &kCSRMatrix},
    {"user_ids", Kind::IntVec},
    {"exclude", Kind::Typed, &kCSRMatrix, Default::Required, true},
    {"n", Kind::Int},
    {"items", Kind::IntVec},
    {"scores", Kind::FltVec},
    {"model", Kind::Typed, &kFastVelbrik},
    {"num_threads", Kind::Int},
    {"verbose", Kind::Bool, nullptr, Default::False},
};
// The name given here is the one reported when binding the arguments of top_n fails.
constexpr frame::Signature kTopSig{"top_n", kTopParams};

constexpr char kTopProse[] =
    "\n"
    "Select the n best catalogue items of each listed user, best first.\n"
    "\n"
    "The catalogue is every row of item_features.  User i of the list is the\n"
    "user-feature row user_ids[i]; its scores are those of predict_velbrik, bit\n"
    "for bit.  Its picks go to items[i * n:(i + 1) * n] and scores[i * n:(i + 1) * n]:\n"
    "higher scores first, equal scores in increasing item id, then -1 and NaN in\n"
    "the slots left when fewer than n items can be selected.  An item whose\n"
    "score is NaN is never selected.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "item_features : CSRMatrix\n    Item-feature matrix, one row per catalogue item.\n"
    "user_features : CSRMatrix\n    User-feature matrix, one row per user.\n"
    "user_ids : int32 array\n    The listed users' rows of user_features.\n"
    "exclude : CSRMatrix or None\n    Row i lists the items never selected for user i of the list (column\n"
    "    indices ascending within each row, below the number of items).\n"
    "n : int >= 0\n    Picks per user.\n"
    "items : int32 array\n    Output: len(user_ids) * n item ids, written in place.\n"
    "scores : float32 array\n    Output: their scores, written in place.\n"
    "model : FastVelbrik\n    The model, read only.\n"
    "num_threads : int >= 1\n    Threads of the parallel region (0: the OpenMP default).\n"
    "verbose : bool\n    Print [DEBUG] lines on standard error.\n";

// The scalars top_n and top_n_packed check first, before the selection is
// read and before an empty selection is reported: the team, the picks per
// user, and a list of users that a signed 32-bit count holds.
bool check_top_scalars(const char *fn, int num_threads, int n, Py_ssize_t n_users) {
    using namespace frame::limits;
    // The checks run left to right and stop at the first failure. length_fits on user_ids must
    // pass before top_inputs, which narrows len(user_ids) to a signed 32-bit count.
    return threads(fn, num_threads) && at_least(fn, "n", n, 0) && length_fits(fn, "user_ids", n_users);
}

// Everything the region indexes with must be in range: the catalogue's
// feature rows, the listed users' feature rows, the exclusion rows of the
// listed users (ascending columns that are items), and outputs long enough
// that share no memory with any of them or with each other.  A violation is
// reported and nothing is written.  `reads_catalogue`: the call reads the
// catalogue's feature rows (top_n); top_n_packed reads only their number
// (the rows were checked when they were packed), so it is spared a pass over
// the whole catalogue on every call.
bool check_top_inputs(const topn::TopInputs &in, frame::Vec<std::int32_t> user_ids, frame::Vec<std::int32_t> items,
                      frame::Vec<float> scores, bool reads_catalogue) {
    using namespace frame::limits;
    namespace vl = velbrik::limits;
    constexpr const char *fn = "top_n";
    const CSRMatrix *item_features = in.item_features;
    const CSRMatrix *user_features = in.user_features;
    // The product is taken in Py_ssize_t, so it does not overflow int. For example, 100000 users
    // times n = 50000 gives 5e9 slots, which an int32 cannot hold but a 64-bit Py_ssize_t can.
    const Py_ssize_t slots = static_cast<Py_ssize_t>(in.n_users) * in.n;
    // The output lengths, the model, the catalogue (only when reads_catalogue is set) and the user
    // ids are checked in that order, stopping at the first failure. ids_below must pass before the
    // loop below, which indexes user_features with user_ids[i].
    if (!length_at_least(fn, "items", items.size, slots, "len(user_ids) * n") ||
        !length_at_least(fn, "scores", scores.size, slots, "len(user_ids) * n") || !vl::model_fits(fn, in.model) ||
        (reads_catalogue && (!vl::csr_sound(fn, "item_features", item_features) ||
                             !vl::csr_columns_below(fn, "item_features", item_features, vl::item_rows(in.model),
                                                    "rows of model.item_feature_embeddings"))) ||
        !ids_below(fn, "user_ids", user_ids.data, in.n_users, user_features->rows, "rows of user_features"))
        return false;
    // Only the rows of the listed users are checked against the user embeddings, not the whole of
    // user_features. A user listed twice is checked twice.
    for (std::int32_t i = 0; i < in.n_users; ++i) {
        if (!vl::csr_row_fits(fn, "user_features", user_features, user_ids[i], vl::user_rows(in.model),
                              "rows of model.user_feature_embeddings"))
            return false;
    }
    // These are the arrays the region reads to find its way: user_ids first, then the arrays of
    // both feature matrices.
    Spans indexing{vl::span_of("user_ids", user_ids)};
    vl::add_features(indexing, item_features, user_features);
    // An exclude matrix needs at least one row per listed user. Each such row must lie within the
    // stored entries, have columns below the item count and be ascending.
    if (const CSRMatrix *exclude = in.exclude; exclude != nullptr) {
        if (!count_at_most(fn, "user_ids", in.n_users, "elements", exclude->rows, "rows of exclude")) return false;
        // The number of stored entries is computed once and shared by every row's check.
        const Py_ssize_t entries = vl::stored_entries(exclude);
        for (std::int32_t i = 0; i < in.n_users; ++i) {
            // row_inside runs first, so the row bounds that columns_below reads are known to lie
            // within the stored entries.
            if (!vl::row_inside(fn, "exclude", exclude, i, 0, entries) ||
                !vl::columns_below(fn, "exclude", exclude, i, row_start(exclude, i), row_end(exclude, i),
                                   item_features->rows, "rows of item_features") ||
                !vl::row_ascending(fn, "exclude", exclude, i))
                return false;
        }
        // The exclude arrays join the spans that the outputs must not overlap.
        vl::add_csr(indexing, exclude, "exclude");
    }
    // The outputs must share no memory with anything the region indexes with, nor with each other.
    // Otherwise a written pick or score could change an index that is still to be read.
    const Spans written{vl::span_of("items", items), vl::span_of("scores", scores)};
    return disjoint(fn, indexing, written) &&
           disjoint(fn, {vl::span_of("items", items)}, {vl::span_of("scores", scores)});
}

// The selection top_n and top_n_packed both make, read from their arguments
// (the packed call's table is top_n's with the panels in front); read after
// the length of user_ids has been checked.
template <const frame::Signature &Sig>
topn::TopInputs top_inputs(const frame::Args<Sig> &a) {
    // Both signatures name these parameters alike, so one template serves both. The `template`
    // keyword is needed because the type of `a` depends on Sig.
    const auto user_ids = a.template get<"user_ids">();
    // The field order follows topn::TopInputs. The narrowing of user_ids.size holds only after
    // check_top_scalars has passed.
    return {a.template get<"item_features", CSRMatrix>(),
            a.template get<"user_features", CSRMatrix>(),
            user_ids.data,
            static_cast<std::int32_t>(user_ids.size),
            a.template get<"exclude", CSRMatrix>(),
            a.template get<"n">(),
            a.template get<"model", FastVelbrik>(),
            a.template get<"items">().data,
            a.template get<"scores">().data};
}

PyObject *top_n(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kTopSig> a;
    // A failed bind returns nullptr, which CPython takes as an exception raised.
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    const auto user_ids = a.get<"user_ids">();
    const auto items = a.get<"items">();
    const auto scores = a.get<"scores">();
    const int n = a.get<"n">();
    int num_threads = a.get<"num_threads">();
    const bool verbose = a.get<"verbose">();
    constexpr const char *fn = "top_n";

    ORVANE_DEBUG(verbose, "top_n", "n_users=%zd n=%d num_threads=%d\n", user_ids.size, n, num_threads);
    // The scalars are checked before top_inputs reads the arguments, so the narrowing of
    // len(user_ids) to 32 bits is in range.
    if (!check_top_scalars(fn, num_threads, n, user_ids.size)) Py_RETURN_NONE;
    const topn::TopInputs in = top_inputs(a);
    // An empty list of users or n == 0 leaves no slot to write. The call warns and returns before
    // the heavier input checks.
    if (in.n_users == 0 || n == 0) {
        ORVANE_WARN("top_n", "n_users=%d n=%d, nothing to select\n", in.n_users, n);
        Py_RETURN_NONE;
    }
    // true: top_n reads the catalogue's feature rows, so item_features is checked in full.
    if (!check_top_inputs(in, user_ids, items, scores, true)) Py_RETURN_NONE;

    // The interpreter lock is released here. From this point the selection reads and writes only
    // the arrays checked above.
    Py_BEGIN_ALLOW_THREADS
    topn::top_users(in, frame::limits::team_size(num_threads));
    Py_END_ALLOW_THREADS

    ORVANE_DEBUG(verbose, "top_n", "selection complete\n");
    Py_RETURN_NONE;
}

// _kernel_isa(): the instruction set the vector kernels of this process run
// with, for tests that check ORVANE_DISABLE_CPU_FEATURES took effect.
constexpr char kKernelIsaDoc[] = "_kernel_isa()\n"
                                 "\n"
                                 "The instruction set the vector kernels run with in this process: 'avx512f',\n"
                                 "'avx2' or 'sse2' (the widest the processor offers, within the build's cap\n"
                                 "and less those ORVANE_DISABLE_CPU_FEATURES turns off).\n";

// The name returned is that of the instruction set simd::isa() settled on for the process.
PyObject *kernel_isa(PyObject *, PyObject *) { return PyUnicode_FromString(simd::isa_name(simd::isa())); }

// -- a catalogue packed once, for many calls -----------------------------------

constexpr frame::Param kPackParams[] = {
    {"item_features", Kind::Typed, &kCSRMatrix},
    {"model", Kind::Typed, &kFastVelbrik},
    {"panels", Kind::FltVec},
    {"num_threads", Kind::Int},
};
// The signature of pack_items: the catalogue and model to pack, the panels to fill and the team
// size.
constexpr frame::Signature kPackSig{"pack_items", kPackParams};

constexpr char kPackProse[] = "\n"
                              "Pack the catalogue into the panels top_n builds on every call, once.\n"
                              "\n"
                              "panels receives _panel_count(rows of item_features) * _panel_stride(model)\n"
                              "floats; top_n_packed then selects from them with the lists and scores of\n"
                              "top_n, bit for bit, as long as the model's item side and item_features\n"
                              "stay as they were packed.\n"
                              "\n"
                              "Parameters\n"
                              "----------\n"
                              "item_features : CSRMatrix\n    Item-feature matrix, one row per catalogue item.\n"
                              "model : FastVelbrik\n    The model, read only.\n"
                              "panels : float32 array\n    Output, written in place.\n"
                              "num_threads : int >= 1\n    Threads of the parallel region.\n";

// The panels come first, followed by top_n's table in the same order. This lets top_inputs read
// either signature.
constexpr frame::Param kPackedTopParams[] = {
    {"panels", Kind::FltVec},
    {"item_features", Kind::Typed, &kCSRMatrix},
    {"user_features", Kind::Typed, &kCSRMatrix},
    {"user_ids", Kind::IntVec},
    {"exclude", Kind::Typed, &kCSRMatrix, Default::Required, true},
    {"n", Kind::Int},
    {"items", Kind::IntVec},
    {"scores", Kind::FltVec},
    {"model", Kind::Typed, &kFastVelbrik},
    {"num_threads", Kind::Int},
};
constexpr frame::Signature kPackedTopSig{"top_n_packed", kPackedTopParams};

constexpr char kPackedTopProse[] = "\n"
                                   "top_n over a catalogue packed by pack_items (its panels, item_features and\n"
                                   "model): the same lists and scores, without packing the catalogue again.\n"
                                   "Only the number of rows of item_features is read here.\n";

// Returns the items per panel of the kernel table, as a Python int.
PyObject *panel_width(PyObject *, PyObject *) { return PyLong_FromLong(kernels().width); }

// The panels' length for a catalogue of `n_items` items and `model`, or -1
// when it does not fit a Py_ssize_t.
Py_ssize_t panels_length(std::int32_t n_items, const FastVelbrik *model) {
    // The length depends on the kernel width chosen for this machine. Panels packed on one machine
    // therefore fit only a process with the same width.
    const int width = kernels().width;
    const std::size_t count = topn::panel_count(n_items, width);
    const std::size_t stride = topn::panel_stride(model->n_components, width);
    // The product is tested against PY_SSIZE_T_MAX by dividing rather than multiplying, so it
    // cannot wrap. A stride of 0 skips the test, and the length is then 0.
    if (stride != 0 && count > static_cast<std::size_t>(PY_SSIZE_T_MAX) / stride) return -1;
    return static_cast<Py_ssize_t>(count * stride);
}

// The length must equal the catalogue's panel length exactly, not merely reach it. A model or
// catalogue that changed size since packing is caught here.
bool check_panels(const char *fn, frame::Vec<float> panels, const CSRMatrix *item_features, const FastVelbrik *model) {
    const Py_ssize_t need = panels_length(item_features->rows, model);
    if (need < 0) {
        ORVANE_LIMIT_ERROR(fn, "the panels of %d items do not fit in memory\n", item_features->rows);
        return false;
    }
    // For example, a catalogue that grew after packing needs a larger panel length, and this
    // comparison rejects it.
    if (panels.size != need) {
        ORVANE_LIMIT_ERROR(fn, "panels has length %zd, the catalogue's panels have %zd\n", panels.size, need);
        return false;
    }
    return true;
}

PyObject *pack_items(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kPackSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    const CSRMatrix *item_features = a.get<"item_features", CSRMatrix>();
    const FastVelbrik *model = a.get<"model", FastVelbrik>();
    const auto panels = a.get<"panels">();
    int num_threads = a.get<"num_threads">();
    constexpr const char *fn = "pack_items";
    namespace vl = velbrik::limits;
    // model_fits runs before check_panels, which reads model->n_components to size the panels. The
    // catalogue's columns must all be rows of the item embeddings.
    if (!frame::limits::threads(fn, num_threads) || !vl::model_fits(fn, model) ||
        !vl::csr_sound(fn, "item_features", item_features) ||
        !vl::csr_columns_below(fn, "item_features", item_features, vl::item_rows(model),
                               "rows of model.item_feature_embeddings") ||
        !check_panels(fn, panels, item_features, model))
        Py_RETURN_NONE;
    // The panels are written in place, so they must not overlap any array of item_features.
    frame::limits::Spans indexing{};
    vl::add_csr(indexing, item_features, "item_features");
    if (!frame::limits::disjoint(fn, indexing, {vl::span_of("panels", panels)})) Py_RETURN_NONE;
    // With no floats to fill (no items, or a zero stride) the checks have passed and there is
    // nothing to pack.
    if (panels.size == 0) Py_RETURN_NONE;

    Py_BEGIN_ALLOW_THREADS
    topn::pack_catalogue(item_features, model, panels.data, frame::limits::team_size(num_threads));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// This is top_n over packed panels. It has no verbose switch and no warning for an empty
// selection.
PyObject *top_n_packed(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kPackedTopSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    const auto panels = a.get<"panels">();
    const auto user_ids = a.get<"user_ids">();
    const auto items = a.get<"items">();
    const auto scores = a.get<"scores">();
    const int n = a.get<"n">();
    int num_threads = a.get<"num_threads">();
    constexpr const char *fn = "top_n_packed";
    if (!check_top_scalars(fn, num_threads, n, user_ids.size)) Py_RETURN_NONE;
    const topn::TopInputs in = top_inputs(a);
    // As in top_n, an empty selection returns before the input checks.
    if (in.n_users == 0 || n == 0) Py_RETURN_NONE;
    // false skips the pass over the catalogue's rows. check_panels ties the panels only to the
    // current row count and model size, not to their contents.
    if (!check_top_inputs(in, user_ids, items, scores, false) || !check_panels(fn, panels, in.item_features, in.model))
        Py_RETURN_NONE;
    namespace vl = velbrik::limits;
    // check_top_inputs already keeps the outputs apart from the feature arrays and from each
    // other. Here the panels, which are read, must also be kept apart from both outputs.
    if (!frame::limits::disjoint(fn, {vl::span_of("panels", panels)},
                                 {vl::span_of("items", items), vl::span_of("scores", scores)}))
        Py_RETURN_NONE;
    const int width = kernels().width;
    // The count and stride come from the same formulas as panels_length, so they describe exactly
    // the length check_panels accepted.
    const topn::PackedPanels packed(panels.data, topn::panel_count(in.item_features->rows, width),
                                    topn::panel_stride(in.model->n_components, width));

    // As in top_n, the lock is released only around the selection. The team size is derived from
    // num_threads in the same way.
    Py_BEGIN_ALLOW_THREADS
    topn::top_users_packed(in, packed, frame::limits::team_size(num_threads));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

}  // namespace
}  // namespace velbrik

// The module's table: top_n, pack_items, top_n_packed, _panel_width, the thread-limit function and
// _kernel_isa.
VELBRIK_MODULE(_topn, setup_consumer, ORVANE_FUNCTION(top_n, kTopSig, kTopProse),
               ORVANE_FUNCTION(pack_items, kPackSig, kPackProse),
               ORVANE_FUNCTION(top_n_packed, kPackedTopSig, kPackedTopProse),
               {"_panel_width", velbrik::panel_width, METH_NOARGS,
                "_panel_width()\n\nItems per panel of the kernels chosen for this machine.\n"},
               ORVANE_THREAD_LIMIT_FUNCTION, {"_kernel_isa", kernel_isa, METH_NOARGS, kKernelIsaDoc})
