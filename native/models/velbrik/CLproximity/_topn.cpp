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

// Everything the region indexes with must be in range: the catalogue's
// feature rows, the listed users' feature rows, the exclusion rows of the
// listed users (ascending columns that are items), and outputs long enough
// that share no memory with any of them or with each other.  A violation is
// reported and nothing is written.
bool check_top_inputs(const topn::TopInputs &in, frame::Vec<std::int32_t> user_ids, frame::Vec<std::int32_t> items,
                      frame::Vec<float> scores) {
    using namespace frame::limits;
    namespace vl = velbrik::limits;
    constexpr const char *fn = "top_n";
    const CSRMatrix *item_features = in.item_features;
    const CSRMatrix *user_features = in.user_features;
    const Py_ssize_t slots = static_cast<Py_ssize_t>(in.n_users) * in.n;
    if (!length_at_least(fn, "items", items.size, slots, "len(user_ids) * n") ||
        !length_at_least(fn, "scores", scores.size, slots, "len(user_ids) * n") || !vl::model_fits(fn, in.model) ||
        !vl::csr_sound(fn, "item_features", item_features) ||
        !vl::csr_columns_below(fn, "item_features", item_features, vl::item_rows(in.model),
                               "rows of model.item_feature_embeddings") ||
        !ids_below(fn, "user_ids", user_ids.data, in.n_users, user_features->rows, "rows of user_features"))
        return false;
    for (std::int32_t i = 0; i < in.n_users; ++i) {
        if (!vl::csr_row_fits(fn, "user_features", user_features, user_ids[i], vl::user_rows(in.model),
                              "rows of model.user_feature_embeddings"))
            return false;
    }
    Spans indexing{vl::span_of("user_ids", user_ids)};
    vl::add_features(indexing, item_features, user_features);
    if (const CSRMatrix *exclude = in.exclude; exclude != nullptr) {
        if (!count_at_most(fn, "user_ids", in.n_users, "elements", exclude->rows, "rows of exclude")) return false;
        const Py_ssize_t entries = vl::stored_entries(exclude);
        for (std::int32_t i = 0; i < in.n_users; ++i) {
            if (!vl::row_inside(fn, "exclude", exclude, i, 0, entries) ||
                !vl::columns_below(fn, "exclude", exclude, i, row_start(exclude, i), row_end(exclude, i),
                                   item_features->rows, "rows of item_features") ||
                !vl::row_ascending(fn, "exclude", exclude, i))
                return false;
        }
        vl::add_csr(indexing, exclude, "exclude");
    }
    const Spans written{vl::span_of("items", items), vl::span_of("scores", scores)};
    return disjoint(fn, indexing, written) &&
           disjoint(fn, {vl::span_of("items", items)}, {vl::span_of("scores", scores)});
}

PyObject *top_n(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    frame::Args<kTopSig> a;
    if (!a.bind(args, nargs, kwnames)) return nullptr;
    const auto user_ids = a.get<"user_ids">();
    const auto items = a.get<"items">();
    const auto scores = a.get<"scores">();
    const int n = a.get<"n">();
    int num_threads = a.get<"num_threads">();
    const bool verbose = a.get<"verbose">();
    constexpr const char *fn = "top_n";

    ORVANE_DEBUG(verbose, "top_n", "n_users=%zd n=%d num_threads=%d\n", user_ids.size, n, num_threads);
    if (!frame::limits::threads(fn, num_threads) || !frame::limits::at_least(fn, "n", n, 0) ||
        !frame::limits::length_fits(fn, "user_ids", user_ids.size))
        Py_RETURN_NONE;
    const topn::TopInputs in{a.get<"item_features", CSRMatrix>(),
                             a.get<"user_features", CSRMatrix>(),
                             user_ids.data,
                             static_cast<std::int32_t>(user_ids.size),
                             a.get<"exclude", CSRMatrix>(),
                             n,
                             a.get<"model", FastVelbrik>(),
                             items.data,
                             scores.data};
    if (in.n_users == 0 || n == 0) {
        ORVANE_WARN("top_n", "n_users=%d n=%d, nothing to select\n", in.n_users, n);
        Py_RETURN_NONE;
    }
    if (!check_top_inputs(in, user_ids, items, scores)) Py_RETURN_NONE;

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

PyObject *kernel_isa(PyObject *, PyObject *) { return PyUnicode_FromString(simd::isa_name(simd::isa())); }

}  // namespace
}  // namespace velbrik

VELBRIK_MODULE(_topn, setup_consumer, ORVANE_FUNCTION(top_n, kTopSig, kTopProse), ORVANE_THREAD_LIMIT_FUNCTION,
               {"_kernel_isa", kernel_isa, METH_NOARGS, kKernelIsaDoc})
