"""
Choosing a loss: WARP, BPR and k-OS against the clock
=====================================================

Each loss trains with its defaults on the same split and is scored on a
validation split every few epochs.  WARP optimises the top of the list
(precision@k), BPR the whole ranking (AUC); k-OS makes one step per user
per epoch, so it needs many cheap epochs.  The curves put the validation
metrics against the training time each loss took (scoring excluded).
"""

import os

import numpy as np
from matplotlib.figure import Figure

from orvane import Velbrik
from orvane.data import random_train_test_split
from orvane.datasets import load_movielens, synthetic

path = os.environ.get("ORVANE_ML100K")
data = load_movielens(path) if path else synthetic()
train, _ = random_train_test_split(data.interactions, 0.2, random_state=42)
fitting, valid = random_train_test_split(train, 0.2, random_state=43)

runs = {"warp": (30, 3), "bpr": (30, 3), "warp-kos": (300, 30)}  # epochs, scored every
histories = {}
for loss, (epochs, every) in runs.items():
    model = Velbrik(loss=loss, random_state=0)
    model.fit(
        fitting,
        data.user_features,
        data.item_features,
        epochs=epochs,
        validation=(valid, fitting),
        metric=["precision@10", "auc"],
        eval_every=every,
    )
    histories[loss] = model.history_

# %%
# Validation precision@10 and AUC against cumulative training time.
figure = Figure(figsize=(9, 3.5), layout="constrained")
axes = figure.subplots(1, 2)
for loss, history in histories.items():
    seconds = np.cumsum([record["seconds"] for record in history])
    scored = [i for i, record in enumerate(history) if "auc" in record]
    for ax, metric in zip(axes, ["precision@10", "auc"], strict=True):
        ax.plot(seconds[scored], [history[i][metric] for i in scored], marker=".", label=loss)
for ax, metric in zip(axes, ["validation precision@10", "validation AUC"], strict=True):
    ax.set_xlabel("training time (s)")
    ax.set_ylabel(metric)
    ax.grid(alpha=0.3)
axes[0].legend()

for loss, history in histories.items():
    last = [record for record in history if "auc" in record][-1]
    total = sum(record["seconds"] for record in history)
    print(
        f"{loss:9s} {len(history):4d} epochs in {total:5.2f} s: "
        f"precision@10 {last['precision@10']:.4f}, AUC {last['auc']:.4f}"
    )
