"""
Quick start: train, validate, stop early, recommend
===================================================

Train the hybrid model with the WARP loss, score it on a validation split
carved from the training split every few epochs, stop when ``precision@10`` no
longer improves, then evaluate on the untouched test split and recommend.
"""

import os

from orvane import Velbrik
from orvane.data import random_train_test_split
from orvane.datasets import load_movielens, synthetic
from orvane.evaluation import evaluate
from orvane.plot import learning_curve

path = os.environ.get("ORVANE_ML100K")
data = load_movielens(path) if path else synthetic()
print(data.interactions.shape, "users x items,", data.interactions.nnz, "positives")

# %%
# Three splits: train (fitting + validation) and test.
train, test = random_train_test_split(data.interactions, 0.2, random_state=42)
fitting, valid = random_train_test_split(train, 0.2, random_state=43)

model = Velbrik(loss="warp", random_state=42)
model.fit(
    fitting,
    data.user_features,
    data.item_features,
    epochs=200,
    validation=(valid, fitting),
    metric=["precision@10", "auc"],
    eval_every=10,
    patience=2,
)
best = max((r for r in model.history_ if "precision@10" in r), key=lambda r: r["precision@10"])
print(f"trained {model.history_[-1]['epoch']} epochs, kept epoch {best['epoch']}")

# %%
# The learning curves: one panel per metric.
figure = learning_curve(model.history_)

# %%
# The test split has not been looked at so far.
for name, values in evaluate(model, test, train, k=10).items():
    print(f"test {name}: {values.mean():.4f}")

# %%
# Recommendations for the first user, without what the user already has.
# A score only orders the items of one user: it is not a probability, and
# its sign and scale carry no meaning of their own.
items, scores = model.recommend([0], n=5, exclude=train)
for item, score in zip(data.item_names[items[0]], scores[0], strict=True):
    print(f"{score:7.3f}  {item}")
