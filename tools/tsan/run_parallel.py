"""Runs every parallel section of the native modules with a team of two
threads, for the ThreadSanitizer build (make tsan).

The calls are small but make the threads share the model and the outputs the
way real use does.  Functions that a module does not (yet) register are
skipped and named on standard output; any race report makes the sanitizer
fail the process.
"""

import importlib
import sys

import numpy as np
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity._native_state import CSRMatrix, FastVelbrik

PKG = "orvane.models.velbrik.CLproximity"
THREADS = 2


def native(module, name):
    fn = getattr(importlib.import_module(f"{PKG}.{module}"), name, None)
    if fn is None:
        print(f"tsan: {module}.{name} not available, skipped")
    return fn


def features(rng, rows, n_features):
    dense = (rng.random((rows, n_features)) < 0.3) * rng.choice(
        [1.0, 0.5, -0.75], (rows, n_features)
    )
    return sp.hstack([sp.csr_matrix(dense), sp.identity(rows)], format="csr", dtype=np.float32)


def model(rng, n_item_features, n_user_features, n_components, adadelta):
    def side(rows):
        return [
            (rng.standard_normal((rows, n_components)) * 0.3).astype(np.float32),
            np.ones((rows, n_components), np.float32),
            np.zeros((rows, n_components), np.float32),
            (rng.standard_normal(rows) * 0.3).astype(np.float32),
            np.ones(rows, np.float32),
            np.zeros(rows, np.float32),
        ]

    return FastVelbrik(
        *side(n_item_features), *side(n_user_features), n_components, adadelta, 0.05, 0.95, 1e-6, 10
    )


def main():
    rng = np.random.default_rng(0)
    # 12 components: the vector lanes of the updates (8 on AVX-512) and a scalar tail.
    n_users, n_items, n_components, n_examples = 40, 30, 12, 4000
    user_sp, item_sp = features(rng, n_users, 5), features(rng, n_items, 6)
    user_features, item_features = CSRMatrix(user_sp), CSRMatrix(item_sp)
    user_ids = rng.integers(0, n_users, n_examples).astype(np.int32)
    item_ids = rng.integers(0, n_items, n_examples).astype(np.int32)
    inter_sp = sp.csr_matrix(
        (np.ones(n_examples, np.float32), (user_ids, item_ids)), shape=(n_users, n_items)
    )
    inter_sp.sum_duplicates()
    inter_sp.sort_indices()
    interactions = CSRMatrix(inter_sp)
    ran = []

    fit_bpr = native("_native_bpr", "fit_bpr")
    if fit_bpr is not None:
        Y = np.ones(n_examples, np.float32)
        weights = np.ones(n_examples, np.float32)
        for adadelta, alpha in ((False, 0.5), (True, 0.01)):
            # Scales just under the threshold: the first updated examples fold
            # while the other thread goes on training.
            m = model(rng, item_sp.shape[1], user_sp.shape[1], n_components, adadelta)
            m.item_scale = m.user_scale = 999999.0
            fit_bpr(
                item_features,
                user_features,
                interactions,
                user_ids,
                item_ids,
                Y,
                weights,
                rng.permutation(n_examples).astype(np.int32),
                m,
                0.05,
                alpha,
                alpha,
                THREADS,
                np.random.RandomState(0),
            )
            assert m.item_scale == 1.0 and np.isfinite(m.item_feature_embeddings).all()
        ran.append("fit_bpr")

    # The WARP trainers over a team: every example a positive, and the
    # same folds under contention as above.
    team_fit_warp = native("_team_warp", "fit_warp")
    team_fit_warp_kos = native("_team_warp", "fit_warp_kos")
    if team_fit_warp is not None and team_fit_warp_kos is not None:
        Y = np.ones(n_examples, np.float32)
        weights = np.ones(n_examples, np.float32)
        users = np.arange(n_users, dtype=np.int32)
        for adadelta, alpha in ((False, 0.5), (True, 0.01)):
            m = model(rng, item_sp.shape[1], user_sp.shape[1], n_components, adadelta)
            m.item_scale = m.user_scale = 999999.0
            team_fit_warp(
                item_features,
                user_features,
                interactions,
                user_ids,
                item_ids,
                Y,
                weights,
                rng.permutation(n_examples).astype(np.int32),
                m,
                alpha,
                alpha,
                THREADS,
                7,
            )
            assert m.item_scale == 1.0 and np.isfinite(m.item_feature_embeddings).all()
            m.item_scale = m.user_scale = 999999.0
            team_fit_warp_kos(
                item_features,
                user_features,
                interactions,
                np.concatenate([users] * 20),
                rng.permutation(20 * n_users).astype(np.int32),
                m,
                alpha,
                alpha,
                2,
                5,
                THREADS,
                7,
            )
            assert m.item_scale == 1.0 and np.isfinite(m.item_feature_embeddings).all()
        ran += ["_team_warp.fit_warp", "_team_warp.fit_warp_kos"]

    m = model(rng, item_sp.shape[1], user_sp.shape[1], n_components, False)
    predict_velbrik = native("_native_scoring", "predict_velbrik")
    if predict_velbrik is not None:
        pairs = np.zeros(n_examples, np.float32)
        grid = np.zeros(n_users * n_items, np.float32)
        predict_velbrik(item_features, user_features, user_ids, item_ids, pairs, m, THREADS)
        predict_velbrik(
            item_features,
            user_features,
            user_ids[:n_users],
            item_ids[:n_items],
            grid,
            m,
            THREADS,
            cross_join=True,
        )
        assert np.isfinite(pairs).all() and pairs.any() and np.isfinite(grid).all() and grid.any()
        ran.append("predict_velbrik")

    # Held-out positives disjoint from the training positives.
    draw = rng.random((n_users, n_items))
    train_sp = sp.csr_matrix((draw < 0.3).astype(np.float32))
    test_sp = sp.csr_matrix((draw > 0.8).astype(np.float32))
    ranks = np.zeros(test_sp.nnz, np.float32)
    predict_ranks = native("_native_scoring", "predict_ranks")
    if predict_ranks is not None:
        predict_ranks(
            item_features, user_features, CSRMatrix(test_sp), CSRMatrix(train_sp), ranks, m, THREADS
        )
        assert (ranks >= 0).all() and ranks.any()
        ran.append("predict_ranks")

    calculate_auc_from_rank = native("_native_auc", "calculate_auc_from_rank")
    if calculate_auc_from_rank is not None:
        rank_matrix = CSRMatrix(
            sp.csr_matrix((ranks, test_sp.indices, test_sp.indptr), shape=test_sp.shape)
        )
        auc = np.full(n_users, -1.0, np.float32)
        calculate_auc_from_rank(
            rank_matrix,
            np.diff(train_sp.indptr).astype(np.int32),
            np.asarray(rank_matrix.values),
            auc,
            THREADS,
        )
        assert ((auc >= 0) & (auc <= 1)).all()
        ran.append("calculate_auc_from_rank")

    top_n = native("_topn", "top_n")
    if top_n is not None:
        # Every user (the groups shared out between the threads), the training
        # positives excluded.
        n = 5
        items, scores = np.zeros(n_users * n, np.int32), np.zeros(n_users * n, np.float32)
        top_n(
            item_features,
            user_features,
            np.arange(n_users, dtype=np.int32),
            CSRMatrix(train_sp),
            n,
            items,
            scores,
            m,
            THREADS,
        )
        assert (items >= 0).all() and np.isfinite(scores).all()
        ran.append("top_n")

    fold_in_users = native("_fold_in", "fold_in_users")
    if fold_in_users is not None:
        # New users, one per training row, shared out between the threads over
        # one read-only item side.
        item_vectors = rng.standard_normal((train_sp.shape[1], 16)).astype(np.float32)
        vectors = np.zeros((train_sp.shape[0], 16), np.float32)
        indptr, indices = train_sp.indptr.astype(np.int32), train_sp.indices.astype(np.int32)
        fold_in_users(
            item_vectors, np.zeros(train_sp.shape[1], np.float32), indptr, indices, indptr,
            indices, vectors, 0, 0.05, 3, 10, 16, 7, THREADS,
        )  # fmt: skip
        assert np.isfinite(vectors).all() and vectors.any()
        ran.append("fold_in_users")

    represent_rows = native("_fold_in", "represent_rows")
    if represent_rows is not None:
        # Representations of the training rows (as feature rows), rows shared out.
        embeddings = rng.standard_normal((train_sp.shape[1], 8)).astype(np.float32)
        out = np.zeros((train_sp.shape[0], 8), np.float32)
        out_biases = np.zeros(train_sp.shape[0], np.float32)
        represent_rows(
            train_sp.indptr.astype(np.int32), train_sp.indices.astype(np.int32),
            train_sp.data.astype(np.float32), embeddings, np.ones(train_sp.shape[1], np.float32),
            1.0, out, out_biases, THREADS,
        )  # fmt: skip
        assert out.any()
        ran.append("represent_rows")

    # Least squares: one half-sweep per solver path (rows by conjugate
    # gradient; the whole side with the features' blocks, then with their
    # diagonals), and exact fold-in, each over the shared Gramian.
    solve_side, als_fold_in = native("_als", "solve_side"), native("_als", "fold_in")
    if solve_side is not None and als_fold_in is not None:

        def csr(name, m):
            m = sp.csr_matrix(m, dtype=np.float32)
            values = "confidences" if name == "positives" else f"{name}_values"
            return {
                f"{name}_indptr": m.indptr.astype(np.int32),
                f"{name}_indices": m.indices.astype(np.int32),
                values: m.data.astype(np.float32),
            }

        confidences = train_sp.copy()
        confidences.data = 1.0 + 3.0 * rng.random(confidences.nnz).astype(np.float32)
        # 20 components: one whole vector and a padded one on every instruction set.
        d = 20
        users = (rng.standard_normal((n_users, d)) * 0.3).astype(np.float32)
        kept = np.zeros((item_sp.shape[1], d * (d + 1) // 2), np.float32)
        paths = [(sp.identity(n_items), 1 << 30, {}), (item_sp, 1 << 30, {}), (item_sp, 0, {})]
        # Block factors formed and kept, then read by a second call.
        paths += [(item_sp, 1 << 30, {"factors": kept, "refresh": r}) for r in (True, False)]
        for feats, budget, keep in paths:
            emb = (rng.standard_normal((feats.shape[1], d)) * 0.3).astype(np.float32)
            solve_side(
                **keep,
                **csr("positives", confidences.T.tocsr()),
                **csr("features", feats),
                **csr("other", sp.identity(n_users)),
                other_embeddings=users,
                embeddings=emb,
                regularization=1.0,
                cg_steps=3,
                block_budget=budget,
                num_threads=THREADS,
            )
            assert np.isfinite(emb).all()
        assert kept.any()
        items = (rng.standard_normal((n_items, d)) * 0.3).astype(np.float32)
        out = np.zeros((n_users, d), np.float32)
        pos = csr("positives", confidences)
        als_fold_in(
            positives_indptr=pos["positives_indptr"],
            positives_indices=pos["positives_indices"],
            confidences=pos["confidences"],
            others=items,
            targets=np.ones(confidences.nnz, np.float32),
            offsets=np.zeros((n_users, d), np.float32),
            priors=np.zeros((n_users, d), np.float32),
            regularization=1.0,
            out=out,
            num_threads=THREADS,
        )
        assert np.isfinite(out).all() and out.any()
        ran += ["_als.solve_side", "_als.fold_in"]

    print(f"tsan: ran {', '.join(ran)} with {THREADS} threads")
    return 0 if ran else 1


if __name__ == "__main__":
    sys.exit(main())
