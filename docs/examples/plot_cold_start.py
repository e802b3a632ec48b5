"""
Cold start: items nobody has interacted with
============================================

A fifth of the items is held out of training entirely.  A model with item
metadata still ranks them from their features; a model with identity
features only knows nothing of them.  Both are scored on the held-out
items' positives, each user ranking the cold items only.
"""

import numpy as np
from matplotlib.figure import Figure

from orvane import Velbrik
from orvane.datasets import synthetic

# Synthetic data: its planted tastes come from the features, so features
# carry the signal a cold item needs (MovieLens's genres carry less).
data = synthetic(n_users=600, n_items=500, positives_per_user=25, random_state=1)
x = data.interactions.tocsc()
rng = np.random.default_rng(0)
cold = np.sort(rng.choice(x.shape[1], x.shape[1] // 5, replace=False))
warm = np.setdiff1d(np.arange(x.shape[1]), cold)
train = x[:, warm].tocsr()
test = x[:, cold].tocsr()

features = data.item_features.tocsr()
hybrid = Velbrik(random_state=0).fit(train, data.user_features, features[warm], epochs=30)

# %%
# Precision@10 over the cold items: each user's ten best-scored cold items
# against its held-out positives among them.


def precision_at_10(scores):
    top = np.argsort(-scores, axis=1, kind="stable")[:, :10]
    hits = np.take_along_axis(test.toarray() > 0, top, axis=1).sum(axis=1)
    has = test.getnnz(axis=1) > 0
    return float(hits[has].mean() / 10)


users = np.arange(x.shape[0])
cold_scores = hybrid.predict(
    users,
    np.arange(cold.size),
    grid=True,
    user_features=data.user_features,
    item_features=features[cold],
)
# Without metadata a cold item has no feature the model learned: every one
# of them scores alike, as good as a random order.
random_scores = rng.random((x.shape[0], cold.size))
result = {
    "hybrid (from features)": precision_at_10(cold_scores),
    "no metadata (random order)": precision_at_10(random_scores),
}
for name, value in result.items():
    print(f"{name:30s} precision@10 {value:.3f}")

figure = Figure(figsize=(6, 2.5), layout="constrained")
ax = figure.subplots()
ax.barh(list(result)[::-1], list(result.values())[::-1])
ax.set_xlabel("precision@10 on cold items")
