"""Draw the README's figure, docs/_static/learning-curve.png.

The learning curves of WARP on MovieLens 100K with validation and early
stopping, as the quick start example of the documentation trains it:

    python tools/readme_figure.py PATH_TO_ML_100K
"""

import sys
from pathlib import Path

from orvane import Velbrik
from orvane.data import random_train_test_split
from orvane.datasets import load_movielens
from orvane.plot import learning_curve

OUT = Path(__file__).resolve().parent.parent / "docs" / "_static" / "learning-curve.png"


def main() -> None:
    data = load_movielens(sys.argv[1])
    train, _ = random_train_test_split(data.interactions, 0.2, random_state=42)
    fitting, valid = random_train_test_split(train, 0.2, random_state=43)
    model = Velbrik(loss="warp", random_state=42)
    model.fit(
        fitting,
        data.user_features,
        data.item_features,
        epochs=60,
        validation=(valid, fitting),
        metric=["precision@10", "auc"],
        eval_every=5,
        patience=3,
    )
    figure = learning_curve(model.history_)
    figure.set_size_inches(8, 3)
    figure.savefig(OUT, dpi=80)
    print(OUT)


if __name__ == "__main__":
    main()
