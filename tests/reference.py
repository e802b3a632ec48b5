"""Exact float32 reference of the hybrid model's kernels, in plain NumPy.

Every product and sum is rounded to float32 (or kept in float64) exactly
where the native kernels round it, so results compare bit for bit.  The
native code is never used to produce expected values.  Beside the kernels:
the trainers' random generators and whole epochs of the three trainers.
"""

import math

import numpy as np

from orvane._core.state import STATE_ARRAYS

f32 = np.float32
f64 = np.float64


def row_entries(m, row):
    """(feature indices, weights) of one row of a scipy CSR matrix."""
    start, stop = m.indptr[row], m.indptr[row + 1]
    return m.indices[start:stop], m.data[start:stop].astype(np.float32)


def build_representation(features, embeddings, biases, row, scale):
    """Representation (latent part, then the bias slot) of one feature row."""
    n = embeddings.shape[1]
    out = np.zeros(n + 1, dtype=np.float32)
    for f, w in zip(*row_entries(features, row), strict=True):
        w = f32(f64(w) * f64(scale))
        out[:n] = out[:n] + w * embeddings[f]
        out[n] = f32(out[n] + f32(w * biases[f]))
    return out


def representations(features, embeddings, biases, scale):
    """build_representation for every row, stacked."""
    return (
        np.stack(
            [
                build_representation(features, embeddings, biases, r, scale)
                for r in range(features.shape[0])
            ]
        )
        if features.shape[0]
        else np.zeros((0, embeddings.shape[1] + 1), np.float32)
    )


def score(user_repr, item_repr):
    n = len(user_repr) - 1
    acc = f32(user_repr[n] + item_repr[n])
    for i in range(n):
        acc = f32(acc + f32(user_repr[i] * item_repr[i]))
    return acc


def score_grid(user_reprs, item_reprs):
    """Scores of every user representation against every item representation,
    each accumulated in the kernel's order (vectorised across pairs only)."""
    n = user_reprs.shape[1] - 1
    acc = user_reprs[:, n][:, None] + item_reprs[:, n][None, :]
    for i in range(n):
        acc = acc + user_reprs[:, i][:, None] * item_reprs[:, i][None, :]
    return acc.astype(np.float32)


# The twelve arrays (from the package's one table) and the scalars of a
# native model.
MODEL_ARRAYS = STATE_ARRAYS
MODEL_SCALARS = (
    "n_components",
    "use_adadelta",
    "learning_rate",
    "rho",
    "epsilon",
    "max_sampled",
    "item_scale",
    "user_scale",
)


def model_arrays(model):
    """Copies of the twelve model arrays and the scalars, as a dict."""
    state = {name: np.array(getattr(model, name), copy=True) for name in MODEL_ARRAYS}
    for name in MODEL_SCALARS:
        state[name] = getattr(model, name)
    return state


# ---------------------------------------------------------------------------
# Adaptive updates on a dict-of-arrays model (see model_arrays)


def step(P, G, S, at, w, g, alpha, m):
    """One adagrad/adadelta step of P[at]; returns the step size (float64)."""
    w = float(w)
    g = float(g)
    if not m["use_adadelta"]:
        lr = float(f64(f32(m["learning_rate"]))) / math.sqrt(float(G[at]))
        P[at] = f32(P[at] - f32((lr * w) * g))
        G[at] = f32(f32((w * g) * (w * g)) + G[at])
        P[at] = f32(f32(1.0 + alpha * lr) * P[at])
        return lr
    rho = f32(m["rho"])
    eps = f32(m["epsilon"])
    G[at] = f32((w * g) * (w * g) * (1.0 - float(rho)) + float(f32(rho * G[at])))
    lr = math.sqrt(float(f32(S[at] + eps))) / math.sqrt(float(f32(G[at] + eps)))
    u = (lr * g) * w
    S[at] = f32(u * u * (1.0 - float(rho)) + float(f32(rho * S[at])))
    P[at] = f32(f32(1.0 + alpha * lr) * f32(P[at] - f32(u)))
    return lr


def update_biases(features, row, P, G, S, g, alpha, m):
    total = 0.0
    for f, w in zip(*row_entries(features, row), strict=True):
        total += step(P, G, S, f, w, g, alpha, m)
    return total


def update_component(features, row, P, G, S, c, g, alpha, m):
    total = 0.0
    for f, w in zip(*row_entries(features, row), strict=True):
        total += step(P, G, S, (f, c), w, g, alpha, m)
    return total


def fold_scales(m):
    for side in ("item", "user"):
        scale = float(m[f"{side}_scale"])
        emb = m[f"{side}_feature_embeddings"]
        bias = m[f"{side}_feature_biases"]
        emb[...] = (emb.astype(np.float64) / scale).astype(np.float32)
        bias[...] = (bias.astype(np.float64) / scale).astype(np.float32)
    m["item_scale"] = 1.0
    m["user_scale"] = 1.0


def update_triple(
    m,
    item_features,
    user_features,
    user_id,
    pos_id,
    neg_id,
    user_repr,
    pos_repr,
    neg_repr,
    loss,
    item_alpha,
    user_alpha,
):
    """The pairwise update of one (user, positive, negative) triple with its
    scale bookkeeping (without the fold test)."""
    ib = (m["item_feature_biases"], m["item_bias_grad_acc"], m["item_bias_step_acc"])
    ub = (m["user_feature_biases"], m["user_bias_grad_acc"], m["user_bias_step_acc"])
    ie = (m["item_feature_embeddings"], m["item_feature_grad_acc"], m["item_feature_step_acc"])
    ue = (m["user_feature_embeddings"], m["user_feature_grad_acc"], m["user_feature_step_acc"])
    total = 0.0
    total += update_biases(item_features, pos_id, *ib, -loss, item_alpha, m)
    total += update_biases(item_features, neg_id, *ib, loss, item_alpha, m)
    total += update_biases(user_features, user_id, *ub, loss, user_alpha, m)
    n = m["n_components"]
    for c in range(n):
        uc = float(user_repr[c])
        total += update_component(item_features, pos_id, *ie, c, uc * -loss, item_alpha, m)
        total += update_component(item_features, neg_id, *ie, c, uc * loss, item_alpha, m)
        diff = float(f32(neg_repr[c] - pos_repr[c]))
        total += update_component(user_features, user_id, *ue, c, diff * loss, user_alpha, m)
    entries = sum(
        len(row_entries(fm, r)[0])
        for fm, r in ((user_features, user_id), (item_features, neg_id), (item_features, pos_id))
    )
    divisor = (n + 1) * entries
    if divisor == 0:
        return
    avg = total / divisor
    m["user_scale"] = (avg * user_alpha + 1.0) * m["user_scale"]
    m["item_scale"] = (avg * item_alpha + 1.0) * m["item_scale"]


def fold_if_needed(m, threshold=1000000.0):
    if m["item_scale"] > threshold or m["user_scale"] > threshold:
        fold_scales(m)


def assert_model_equal(model, expected):
    """Bit-exact comparison of a native model with a reference dict."""
    for name, value in expected.items():
        got = getattr(model, name)
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(np.asarray(got), value, err_msg=name, strict=True)
        elif isinstance(value, float) and math.isnan(value):
            assert math.isnan(got), name
        else:
            assert got == value, (name, got, value)


# ---------------------------------------------------------------------------
# The trainers' generators: the candidate generator of the WARP trainers
# (PCG32, one per thread from a fixed seed) and BPR's per-thread generator


class PCG32:
    """The candidate generator: PCG32 (XSH-RR), 31-bit draws, fixed seed."""

    MASK = (1 << 64) - 1
    MULT = 6364136223846793005
    INC = 0xDA3E39CB94B95BDB
    SEED = 0x853C49E6748FEA9B

    def __init__(self):
        self.state = self.SEED

    def next(self):
        old = self.state
        self.state = (old * self.MULT + self.INC) & self.MASK
        xorshifted = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
        rot = old >> 59
        out = ((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & 0xFFFFFFFF
        return out >> 1

    def below(self, rows):
        return self.next() % rows

    def skip(self, n):
        for _ in range(n):
            self.next()
        return self

    @classmethod
    def seeded(cls, seed):
        """The generator _seed_generator(seed) gives: PCG32's seeding on our
        stream (from state 0, one step, the seed added, one more step)."""
        gen = cls()
        gen.state = 0
        gen.next()
        gen.state = (gen.state + seed) & cls.MASK
        gen.next()
        return gen


def tempered_lcg_next(state):
    """(new state, draw) of the per-thread generator, on Python ints."""
    s = (state * 1103515245 + 12345) & 0xFFFFFFFF
    y = s
    y ^= y >> 11
    y ^= (y << 7) & 0x9D2C5680
    y ^= (y << 15) & 0xEFC60000
    y ^= y >> 18
    return s, y >> 1


def draw_seeds(random_state, num_threads):
    return random_state.randint(0, np.iinfo(np.int32).max, size=num_threads).astype(np.uint32)


# ---------------------------------------------------------------------------
# Whole epochs of the three trainers on a dict-of-arrays model


MAX_LOSS = 10.0


def sigmoid_loss(positive_prediction, negative_prediction, weight):
    x = f32(float(positive_prediction) - float(negative_prediction))
    try:
        e = math.exp(-float(x))
    except OverflowError:
        e = math.inf
    s = f32(1.0 / (1.0 + e))
    return (1.0 - float(s)) * float(weight)


def bpr_epoch(m, pb, item_alpha, user_alpha, seed):
    """One single-thread epoch on the reference model dict m.  Returns what
    happened: the folds during the loop and, per trained example, the draws
    made, the loss and whether all three rows were empty."""
    n = len(pb.Y)
    seen = dict(folds=0, draws=[], losses=[], weights=[], empty=0)
    state = int(seed)
    inter = pb.inter_sp
    for i in range(n):
        row = pb.shuffle_indices[i]
        if not pb.Y[row] > 0:
            continue
        weight = pb.sample_weight[row]
        user_id, pos_id = int(pb.user_ids[row]), int(pb.item_ids[row])
        positives = inter.indices[inter.indptr[user_id] : inter.indptr[user_id + 1]]
        for sampled in range(n):  # noqa: B007 (the draws made: read after the loop)
            state, r = tempered_lcg_next(state)
            neg_id = int(pb.item_ids[r % n])
            if neg_id not in positives:
                break
        user_repr = build_representation(
            pb.user_sp,
            m["user_feature_embeddings"],
            m["user_feature_biases"],
            user_id,
            m["user_scale"],
        )
        pos_repr = build_representation(
            pb.item_sp,
            m["item_feature_embeddings"],
            m["item_feature_biases"],
            pos_id,
            m["item_scale"],
        )
        neg_repr = build_representation(
            pb.item_sp,
            m["item_feature_embeddings"],
            m["item_feature_biases"],
            neg_id,
            m["item_scale"],
        )
        loss = sigmoid_loss(score(user_repr, pos_repr), score(user_repr, neg_repr), weight)
        update_triple(
            m,
            pb.item_sp,
            pb.user_sp,
            user_id,
            pos_id,
            neg_id,
            user_repr,
            pos_repr,
            neg_repr,
            loss,
            item_alpha,
            user_alpha,
        )
        if m["item_scale"] > 1e6 or m["user_scale"] > 1e6:
            seen["folds"] += 1
            fold_scales(m)
        seen["draws"].append(sampled + 1)
        seen["losses"].append(loss)
        seen["weights"].append(float(weight))
        seen["empty"] += (
            pb.user_sp[user_id].nnz + pb.item_sp[pos_id].nnz + pb.item_sp[neg_id].nnz
        ) == 0
    fold_scales(m)
    return seen


def warp_epoch(epoch, m, gen, item_alpha=0.0, user_alpha=0.0, threshold=1000000.0):
    """One WARP epoch on the reference model dict m.  Returns the trace of the
    positive visits, (row, draws, loss or None), and the number of folds made
    inside the example loop."""
    item_sp, user_sp, inter = epoch.item_sp, epoch.user_sp, epoch.inter_sp
    n_items = item_sp.shape[0]
    trace, folds = [], 0
    for i in range(len(epoch.Y)):
        row = int(epoch.shuffle[i])
        if not epoch.Y[row] > 0:
            continue
        u, p, weight = int(epoch.user_ids[row]), int(epoch.item_ids[row]), epoch.weight[row]
        user_repr = build_representation(
            user_sp, m["user_feature_embeddings"], m["user_feature_biases"], u, m["user_scale"]
        )
        pos_repr = build_representation(
            item_sp, m["item_feature_embeddings"], m["item_feature_biases"], p, m["item_scale"]
        )
        pos_pred = score(user_repr, pos_repr)
        known = inter.indices[inter.indptr[u] : inter.indptr[u + 1]]
        sampled, neg, neg_repr = 0, None, None
        while sampled < m["max_sampled"]:
            sampled += 1
            cand = gen.below(n_items)
            cand_repr = build_representation(
                item_sp,
                m["item_feature_embeddings"],
                m["item_feature_biases"],
                cand,
                m["item_scale"],
            )
            if float(score(user_repr, cand_repr)) > float(pos_pred) - 1.0 and cand not in known:
                neg, neg_repr = cand, cand_repr
                break
        loss = None
        if neg is not None:
            loss = math.log(max(math.floor((n_items - 1) / sampled), 1.0)) * float(weight)
            if loss > MAX_LOSS:
                loss = MAX_LOSS
            update_triple(
                m,
                item_sp,
                user_sp,
                u,
                p,
                neg,
                user_repr,
                pos_repr,
                neg_repr,
                loss,
                item_alpha,
                user_alpha,
            )
        trace.append((row, sampled, loss))
        if m["item_scale"] > threshold or m["user_scale"] > threshold:
            fold_scales(m)
            folds += 1
    fold_scales(m)
    return trace, folds


def user_repr(m, user_sp, user):
    return build_representation(
        user_sp, m["user_feature_embeddings"], m["user_feature_biases"], user, m["user_scale"]
    )


def item_repr(m, item_sp, item):
    return build_representation(
        item_sp, m["item_feature_embeddings"], m["item_feature_biases"], item, m["item_scale"]
    )


def kos_epoch(m, item_sp, user_sp, data_sp, user_ids, shuffle, k, n, item_alpha, user_alpha, draws):
    """One epoch on the reference model m, drawing from `draws`.  Sampled
    positives are ordered by score, highest first, equal scores by item id."""
    rows = item_sp.shape[0]
    for i in range(len(user_ids)):
        user = user_ids[shuffle[i]]
        u = user_repr(m, user_sp, user)
        positives = data_sp.indices[data_sp.indptr[user] : data_sp.indptr[user + 1]]
        if len(positives) == 0:
            continue
        pairs = []
        for _ in range(min(n, len(positives))):
            item = int(positives[draws.below(len(positives))])
            pairs.append((item, score(u, item_repr(m, item_sp, item))))
        pairs.sort(key=lambda p: (-float(p[1]), p[0]))
        pos_id, pos_score = pairs[min(k, len(pairs)) - 1]
        p = item_repr(m, item_sp, pos_id)
        for sampled in range(1, m["max_sampled"] + 1):
            neg_id = draws.below(rows)
            q = item_repr(m, item_sp, neg_id)
            if float(score(u, q)) > float(pos_score) - 1.0 and neg_id not in positives:
                loss = min(math.log(max(math.floor((rows - 1) / sampled), 1.0)), MAX_LOSS)
                update_triple(
                    m, item_sp, user_sp, user, pos_id, neg_id, u, p, q, loss, item_alpha, user_alpha
                )
                break
        fold_if_needed(m)
    fold_scales(m)
