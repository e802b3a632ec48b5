"""
Similar items and a new user
============================

Items are similar when their latent vectors point the same way (cosine).
A new user, known by three items, is folded in against the trained items
without changing the model.
"""

import os

import numpy as np
import scipy.sparse as sp
from matplotlib.figure import Figure

from orvane import Velbrik
from orvane.datasets import load_movielens, synthetic

path = os.environ.get("ORVANE_ML100K")
data = load_movielens(path) if path else synthetic()
model = Velbrik(loss="warp", random_state=42)
model.fit(data.interactions, data.user_features, data.item_features, epochs=30)


def position(title, fallback):
    found = np.flatnonzero(data.item_names == title)
    return int(found[0]) if found.size else fallback


queries = [position("Star Wars", 0), position("Toy Story", 1), position("Fargo", 2)]

# %%
# The four nearest items of each query, with their cosines.
items, cosines = model.similar_items(queries, n=4)
figure = Figure(figsize=(8, 4.5), layout="constrained")
axes = figure.subplots(len(queries), 1, sharex=True)
for ax, query, row, values in zip(axes, queries, items, cosines, strict=True):
    ax.barh(data.item_names[row][::-1], values[::-1])
    ax.set_title(f"like {data.item_names[query]}", fontsize="small")
axes[-1].set_xlabel("cosine")

# %%
# A newcomer who liked the three query items: fold in, then recommend.
liked = sp.csr_matrix(
    (np.ones(len(queries)), (np.zeros(len(queries), dtype=int), queries)),
    shape=(1, data.interactions.shape[1]),
)
newcomer = model.fold_in(liked)
items, scores = model.recommend(newcomer, n=5, exclude=liked)
print(data.item_names[items[0]])
