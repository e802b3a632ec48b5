"""Exact float32 reference of the hybrid model's kernels, in plain NumPy.

Every product and sum is rounded to float32 (or kept in float64) exactly
where the native kernels round it, so results compare bit for bit.  The
native code is never used to produce expected values.
"""

import math

import numpy as np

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


def model_arrays(model):
    """Copies of the twelve model arrays and the scalars, as a dict."""
    names = [
        "item_feature_embeddings",
        "item_feature_grad_acc",
        "item_feature_step_acc",
        "item_feature_biases",
        "item_bias_grad_acc",
        "item_bias_step_acc",
        "user_feature_embeddings",
        "user_feature_grad_acc",
        "user_feature_step_acc",
        "user_feature_biases",
        "user_bias_grad_acc",
        "user_bias_step_acc",
    ]
    state = {name: np.array(getattr(model, name), copy=True) for name in names}
    for name in [
        "n_components",
        "use_adadelta",
        "learning_rate",
        "rho",
        "epsilon",
        "max_sampled",
        "item_scale",
        "user_scale",
    ]:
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
