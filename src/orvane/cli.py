"""The ``orvane`` command line: train, recommend, demo.

::

    orvane train --data DIR --loss warp --epochs 30 --components 32 --threads 2 \\
                 [--save model.npz] [--plot curve.png]
    orvane recommend --model model.npz --user ID [--n 10]
    orvane demo

``train`` reads MovieLens 100K files from DIR, holds out a seeded share of
the positives, and prints a table of train and test AUC and precision@k
after every epoch.  ``recommend`` lists a user's top items from a saved
model, leaving out what the user already rated.  ``demo`` runs the same
training on a synthetic data set that needs no files.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

from orvane import __version__
from orvane._checks import check_num_threads, csr_from_arrays
from orvane._files import atomic_write, check_writable
from orvane._params import LOSSES, SCHEDULES, check_hyperparameters
from orvane.velbrik import Velbrik

__all__ = ["main"]


class CommandError(Exception):
    """A problem with the user's request, reported without a traceback."""


# -- training -----------------------------------------------------------------


def _metrics(model, matrix, exclude, k, threads):
    from orvane.evaluation import evaluate

    scores = evaluate(model, matrix, exclude, k=k, num_threads=threads)
    return float(np.mean(scores["auc"])), float(np.mean(scores["precision"]))


def _progress_bar(epochs, loss, progress):
    """A tqdm bar on stderr (shown only on a terminal), or None without tqdm or when off."""
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return None
    return tqdm(
        total=epochs,
        desc=f"training ({loss})",
        unit="epoch",
        disable=None if progress else True,
        file=sys.stderr,
        leave=False,
    )


def train_and_report(
    model, data, train, test, epochs, threads, k=10, hybrid=True, out=sys.stdout, progress=True
):
    """Fit ``model``, printing one table row of metrics per epoch.

    The test metrics are the model's validation metrics; a callback adds the
    training metrics and prints the row.  Returns the history, one record
    per epoch (epoch, seconds, ``auc`` and ``precision@k`` on the test
    split, ``train auc`` and ``train precision@k``), as
    :func:`orvane.plot.learning_curve` draws it.
    """
    features = dict(
        user_features=data.user_features if hybrid else None,
        item_features=data.item_features if hybrid else None,
    )
    precision = f"precision@{k}"
    p_at = f"P@{k}"
    header = (
        f"{'epoch':>5}  {'train AUC':>9}  {'test AUC':>8}  {'train ' + p_at:>10}  "
        f"{'test ' + p_at:>9}  {'seconds':>7}"
    )
    # The bar goes to stderr (and only to a terminal); the table to ``out``.
    bar = _progress_bar(epochs, model.loss, progress)
    history = []

    def emit(line):
        if bar is not None:
            bar.clear()
        print(line, file=out, flush=True)
        if bar is not None:
            bar.refresh()

    def report(model, epoch, metrics):
        train_auc, train_p = _metrics(model, train, None, k, threads)
        seconds = model.history_[-1]["seconds"]
        history.append(
            {
                "epoch": epoch,
                "seconds": seconds,
                "auc": metrics["auc"],
                precision: metrics[precision],
                "train auc": train_auc,
                f"train {precision}": train_p,
            }
        )
        if bar is not None:
            bar.update()
        emit(
            f"{epoch:>5}  {train_auc:>9.4f}  {metrics['auc']:>8.4f}  {train_p:>10.4f}  "
            f"{metrics[precision]:>9.4f}  {seconds:>7.2f}"
        )

    emit(header)
    emit("-" * len(header))
    try:
        model.fit(
            train,
            **features,
            epochs=epochs,
            num_threads=threads,
            validation=(test, train),
            metric=["auc", precision],
            callbacks=[report],
        )
    finally:
        if bar is not None:
            bar.close()
    return history


def check_plot_target(path):
    """Refuse, before training, a --plot that cannot be written; returns the file name.

    The format follows the extension (``.png`` is added when there is none).
    """
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise CommandError("--plot needs matplotlib: pip install 'orvane[plot]'") from None

    path = os.fspath(path)
    extension = os.path.splitext(path)[1][1:].lower()
    if not extension:
        path, extension = path + ".png", "png"
    formats = Figure().canvas.get_supported_filetypes()
    if extension not in formats:
        raise CommandError(
            f"--plot {path}: matplotlib cannot write .{extension} files; use one "
            f"of .{', .'.join(sorted(formats))}"
        )
    check_writable(path, "--plot")
    return path


def save_learning_curve(history, path, title):
    """The learning curves of ``history`` saved as an image (format from the extension)."""
    from orvane.plot import learning_curve

    path = check_plot_target(path)
    figure = learning_curve(history, title)
    with atomic_write(path) as fh:
        figure.savefig(fh, dpi=100, format=os.path.splitext(path)[1][1:].lower())
    return path


def _split(data, test_fraction, seed):
    from orvane.data import random_train_test_split

    if data.interactions.nnz == 0:
        raise CommandError(
            "the data hold no positive interaction (no rating reaches "
            "--min-rating); lower --min-rating"
        )
    train, test = random_train_test_split(data.interactions, test_fraction, random_state=seed)
    if test.nnz == 0:
        raise CommandError("the test split is empty; raise --test-fraction")
    if train.nnz == 0:
        raise CommandError("the training split is empty; lower --test-fraction")
    return train, test


def _model_from(args):
    """The model the arguments describe, its hyperparameters checked (before any data are read)."""
    model = Velbrik(
        n_components=args.components,
        loss=args.loss,
        learning_schedule=args.schedule,
        learning_rate=args.learning_rate,
        item_alpha=args.alpha,
        user_alpha=args.alpha,
        max_sampled=args.max_sampled,
        random_state=args.seed,
    )
    check_hyperparameters(model.get_params())
    return model


def cmd_train(args, out):
    from orvane.datasets import load_movielens, synthetic

    # Everything that can be refused is refused before the data are read and
    # the model is trained.
    check_num_threads(args.threads)
    if args.save:
        check_writable(args.save, "--save")
    if args.plot:
        check_plot_target(args.plot)
    model = _model_from(args)
    if args.data is None:
        print("data: synthetic (no --data given)", file=out)
        data = synthetic(random_state=args.seed)
    else:
        try:
            data = load_movielens(args.data, min_rating=args.min_rating)
        except FileNotFoundError as err:
            raise CommandError(str(err)) from None
        print(f"data: {args.data}", file=out)
    print(f"{data}", file=out)
    train, test = _split(data, args.test_fraction, args.seed)
    mode = "pure collaborative (identity features)" if args.no_features else "hybrid"
    print(
        f"split: {train.nnz} train / {test.nnz} test positives (seed {args.seed}); "
        f"model: {args.loss}, {args.components} components, {mode}",
        file=out,
    )
    history = train_and_report(
        model,
        data,
        train,
        test,
        args.epochs,
        args.threads,
        k=args.k,
        hybrid=not args.no_features,
        out=out,
        progress=not args.no_progress,
    )
    if args.save:
        model.metadata = {
            "user_ids": data.user_ids.astype(str),
            "item_ids": data.item_ids.astype(str),
            "item_names": np.asarray(data.item_names, dtype=str),
            "train_indptr": train.indptr,
            "train_indices": train.indices,
        }
        model.save(args.save)
        print(f"model saved to {args.save}", file=out)
    if args.plot:
        written = save_learning_curve(history, args.plot, f"orvane {args.loss}, {mode}")
        print(f"learning curves saved to {written}", file=out)
    return 0


# -- recommendations ----------------------------------------------------------

RETRAIN = "train and save the model again (orvane train --data DIR --save FILE)"


def _load_for_recommend(path):
    """The model of ``path`` and its metadata, checked to belong together."""
    try:
        model = Velbrik.load(path)
    except OSError as err:
        raise CommandError(f"cannot load {path}: {err.strerror or err}") from None
    except ValueError as err:
        raise CommandError(f"{err}; {RETRAIN}") from None
    meta = model.metadata
    n_users, n_items = model.user_features_.shape[0], model.item_features_.shape[0]
    expected = {"user_ids": n_users, "item_ids": n_items, "item_names": n_items}
    for key, length in expected.items():
        if key in meta and (meta[key].ndim != 1 or len(meta[key]) != length):
            raise CommandError(
                f"{path} was saved with {key} for other data ({meta[key].size} "
                f"of them, but the model has {length}); {RETRAIN}"
            )
    exclude = None
    if "train_indptr" in meta or "train_indices" in meta:
        try:
            indices = meta["train_indices"]
            exclude = csr_from_arrays(
                np.ones(len(indices), np.float32),
                indices,
                meta["train_indptr"],
                (n_users, n_items),
                "the training split",
            )
        except (KeyError, TypeError, ValueError) as err:
            raise CommandError(
                f"{path} holds a training split that does not fit the model "
                f"({str(err).split(';')[0]}); {RETRAIN}"
            ) from None
    return model, meta, exclude


def cmd_recommend(args, out):
    model, meta, exclude = _load_for_recommend(args.model)
    n_users = model.user_features_.shape[0]
    if "user_ids" in meta:
        ids = [str(u) for u in meta["user_ids"]]
        if args.user not in ids:
            known = f" ({ids[0]} ... {ids[-1]})" if ids else ""
            raise CommandError(
                f"unknown user {args.user!r}; the model knows {len(ids)} users"
                f"{known}: give one of their ids as in the training data"
            )
        row = ids.index(args.user)
    else:
        if not args.user.isdigit() or int(args.user) >= n_users:
            raise CommandError(
                f"user must be a row index below {n_users} for a model saved without user ids"
            )
        row = int(args.user)
    items, scores = model.recommend([row], n=args.n, exclude=exclude)
    item_ids = meta.get("item_ids")
    names = meta.get("item_names")
    print(f"top {args.n} for user {args.user}:", file=out)
    for rank, (item, score) in enumerate(zip(items[0], scores[0], strict=True), start=1):
        if item < 0:
            break
        label = str(item_ids[item]) if item_ids is not None else str(item)
        name = f"  {names[item]}" if names is not None else ""
        print(f"{rank:>3}. {label:>6}  {score:8.4f}{name}", file=out)
    return 0


# -- demo ---------------------------------------------------------------------


def cmd_demo(args, out):
    from orvane.datasets import synthetic

    check_num_threads(args.threads)
    data = synthetic(random_state=args.seed)
    print(f"synthetic data with planted structure: {data}", file=out)
    train, test = _split(data, 0.2, args.seed)
    model = Velbrik(n_components=16, loss=args.loss, random_state=args.seed)
    print(
        f"training a hybrid {args.loss} model for {args.epochs} epochs "
        f"({train.nnz} train / {test.nnz} test positives)",
        file=out,
    )
    train_and_report(
        model, data, train, test, args.epochs, args.threads, out=out, progress=not args.no_progress
    )
    user = 0
    items, scores = model.recommend([user], n=5, exclude=train)
    held_out = set(test[user].indices)
    print(f"\ntop 5 for user {user} (* = a held-out positive):", file=out)
    for rank, (item, score) in enumerate(zip(items[0], scores[0], strict=True), start=1):
        mark = "*" if item in held_out else " "
        print(f"{rank:>3}. {data.item_names[item]:<10} {score:8.4f} {mark}", file=out)
    return 0


# -- entry point --------------------------------------------------------------


def build_parser():
    parser = argparse.ArgumentParser(
        prog="orvane", description="Train, evaluate and use hybrid recommender models."
    )
    parser.add_argument("--version", action="version", version=f"orvane {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    train = commands.add_parser(
        "train",
        help="train and evaluate on MovieLens-format data",
        description="Train on MovieLens 100K files (ratings >= "
        "--min-rating are positives), printing train and test "
        "metrics after every epoch.",
    )
    train.add_argument(
        "--data", metavar="DIR", help="folder of MovieLens 100K files (default: synthetic data)"
    )
    train.add_argument("--loss", choices=LOSSES, default="warp")
    train.add_argument("--epochs", type=_positive_int, default=30)
    train.add_argument("--components", type=_positive_int, default=64)
    train.add_argument(
        "--learning-rate",
        type=float,
        default=None,
        help="step size (default: 0.025 for warp, 0.05 for warp-kos, 0.1 for bpr)",
    )
    train.add_argument(
        "--alpha",
        type=float,
        default=None,
        help="L2 penalty of users and items (default: 1e-4 for warp and bpr, 1e-3 for warp-kos)",
    )
    train.add_argument("--schedule", choices=SCHEDULES, default="adagrad")
    train.add_argument(
        "--max-sampled",
        type=_positive_int,
        default=10,
        help="most negatives drawn per positive (WARP losses)",
    )
    train.add_argument(
        "--threads",
        type=_positive_int,
        default=1,
        help="threads for BPR training and evaluation (at most max(256, 4 x processors))",
    )
    train.add_argument(
        "--no-features",
        action="store_true",
        help="pure collaborative model: identity features only",
    )
    train.add_argument("--min-rating", type=float, default=4.0)
    train.add_argument("--test-fraction", type=float, default=0.2)
    train.add_argument("--seed", type=int, default=42)
    train.add_argument("--k", type=_positive_int, default=10, help="k of precision@k")
    train.add_argument("--save", metavar="FILE", help="write the trained model to FILE (.npz)")
    train.add_argument(
        "--plot", metavar="FILE", help="write learning curves to FILE (.png; needs matplotlib)"
    )
    train.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    train.set_defaults(run=cmd_train)

    rec = commands.add_parser("recommend", help="top items for a user from a saved model")
    rec.add_argument("--model", required=True, metavar="FILE")
    rec.add_argument("--user", required=True, metavar="ID", help="user id as in the data")
    rec.add_argument("--n", type=_positive_int, default=10)
    rec.set_defaults(run=cmd_recommend)

    demo = commands.add_parser("demo", help="train on synthetic data (no files needed)")
    demo.add_argument("--loss", choices=LOSSES, default="warp")
    demo.add_argument("--epochs", type=_positive_int, default=20)
    demo.add_argument("--threads", type=_positive_int, default=1)
    demo.add_argument("--seed", type=int, default=42)
    demo.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    demo.set_defaults(run=cmd_demo)
    return parser


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def main(argv=None, out=None):
    """Run the command line; returns the exit status."""
    out = sys.stdout if out is None else out
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args, out)
    except (CommandError, ValueError, TypeError, MemoryError) as err:
        message = str(err)
    except OSError as err:  # a file that cannot be read or written
        message = f"{err.filename}: {err.strerror}" if err.filename and err.strerror else str(err)
    except KeyboardInterrupt:
        print("orvane: interrupted", file=sys.stderr)
        return 130
    # One line: what is wrong and what to do, never a traceback.
    print(f"orvane: error: {' '.join(message.split())}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
