"""The ``orvane`` command line: train, recommend, demo.

::

    orvane train --data DIR --loss warp --epochs 30 --components 32 --threads 2 \\
                 [--save model.npz] [--plot curve.png]
    orvane train --interactions plays.csv --user-col user --item-col artist [--sep ,] \\
                 [--item-features artists.csv] [--test-fraction 0] --save model.npz
    orvane recommend --model model.npz --user ID [--n 10]
    orvane recommend --model model.npz --all --output recs.parquet
    orvane serve model.npz [--host 127.0.0.1] [--port 8000] [--workers N]
    orvane demo

``train`` reads MovieLens 100K or Last.fm 2K files from DIR, or any CSV/TSV
file of interactions with named columns, holds out a seeded share of the
positives, and prints a table of train and test AUC and precision@k after
every ``--eval-every`` epochs (``--test-fraction 0`` trains on everything
and evaluates nothing).  ``recommend`` lists users' top items from a saved
model by the raw ids of the data, leaving out what each user already had in
the training split, on the screen or into a Parquet or CSV file.  ``demo`` runs the same training on a synthetic data set
that needs no files.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import io
import os
import sys
import time
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from orvane import __version__
from orvane._core.checks import check_num_threads, csr_from_arrays
from orvane._core.params import LOSSES, SCHEDULES, check_hyperparameters, default_epochs
from orvane._core.text import printable
from orvane._io.files import atomic_write, check_writable
from orvane._train.progress import Progress
from orvane.velbrik import Velbrik

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence
    from typing import Any, TextIO

    from orvane._core.hints import Array, PathLike, Sparse
    from orvane.data import RecData

__all__ = ["main"]


class CommandError(Exception):
    """A problem with the user's request, reported without a traceback."""


class HelpFormatter(argparse.HelpFormatter):
    """Help that ends every option's line with its default.

    A help text that states its default itself (``default: ...``) is left
    as it is; a flag's default is "off".
    """

    def _get_help_string(self, action: argparse.Action) -> str:
        text = action.help or ""
        if not action.option_strings or action.default is argparse.SUPPRESS or "default:" in text:
            return text
        if action.required:
            return f"{text} (required)"
        if isinstance(action, argparse._StoreTrueAction):
            return f"{text} (default: off)"
        return f"{text} (default: %(default)s)"


# -- training -----------------------------------------------------------------


def _metrics(
    model: Velbrik, matrix: Sparse, exclude: Sparse | None, k: int, threads: int
) -> tuple[float, float]:
    from orvane.evaluation import evaluate

    scores = evaluate(model, matrix, exclude, k=k, num_threads=threads)
    return float(np.mean(scores["auc"])), float(np.mean(scores["precision"]))


def train_and_report(
    model: Velbrik,
    data: RecData,
    train: Sparse,
    test: Sparse,
    epochs: int,
    threads: int,
    k: int = 10,
    hybrid: bool = True,
    out: TextIO = sys.stdout,
    progress: bool = True,
    eval_every: int = 1,
    patience: int | None = None,
    fit_on: Any = None,
    sample_weight: Any = None,
) -> list[dict[str, float]]:
    """Fit ``model``, printing one table row of metrics per epoch.

    The test metrics are the model's validation metrics; a callback adds the
    training metrics and prints the row.  Returns the history, one record
    per evaluated epoch (epoch, seconds, ``auc`` and ``precision@k`` on the
    test split, ``train auc`` and ``train precision@k``), as
    :func:`orvane.plot.learning_curve` draws it.  ``fit_on`` (default
    ``train``) is what the model is fitted on: a data set of the training
    split keeps its raw ids in the model; ``sample_weight`` weighs its
    positives (entries outside the training split are not read).
    """
    features: dict[str, Any] = dict(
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
    bar = Progress(epochs, f"training ({model.loss})", None if progress else False, leave=False)
    history = []

    def emit(line: str) -> None:
        bar.print(line, out)

    def report(model: Velbrik, epoch: int, metrics: dict[str, float]) -> None:
        if not metrics:  # an epoch between evaluations
            bar.advance()
            return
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
        bar.advance()
        emit(
            f"{epoch:>5}  {train_auc:>9.4f}  {metrics['auc']:>8.4f}  {train_p:>10.4f}  "
            f"{metrics[precision]:>9.4f}  {seconds:>7.2f}"
        )

    emit(header)
    emit("-" * len(header))
    try:
        model.fit(
            train if fit_on is None else fit_on,
            **features,
            sample_weight=sample_weight,
            epochs=epochs,
            num_threads=threads,
            validation=(test, train),
            metric=["auc", precision],
            eval_every=eval_every,
            patience=patience,
            callbacks=[report],
        )
    finally:
        bar.close()
    return history


def check_plot_target(path: PathLike) -> str:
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


def save_learning_curve(history: Sequence[Mapping[str, float]], path: PathLike, title: str) -> str:
    """The learning curves of ``history`` saved as an image (format from the extension)."""
    from orvane.plot import learning_curve

    path = check_plot_target(path)
    figure = learning_curve(history, title)
    with atomic_write(path) as fh:
        figure.savefig(fh, dpi=100, format=os.path.splitext(path)[1][1:].lower())
    return path


def _split(data: RecData, test_fraction: float, seed: int) -> tuple[Sparse, Sparse]:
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


def _model_from(args: argparse.Namespace) -> Velbrik:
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
        regularization=args.regularization,
        confidence=args.confidence,
    )
    check_hyperparameters(model.get_params())
    return model


def _read_data(args: argparse.Namespace, out: TextIO) -> RecData:
    """The data set the arguments name: a file of interactions, a folder, or synthetic data."""
    from orvane.datasets import load_interactions, load_lastfm, load_movielens, synthetic

    if args.interactions is not None:
        data = load_interactions(
            args.interactions, args.user_col, args.item_col, args.weight_col, args.sep
        )
        print(f"data: {args.interactions}", file=out)
    elif args.data is not None:
        try:
            if (Path(args.data) / "user_artists.dat").is_file():
                data = load_lastfm(args.data)
            else:
                data = load_movielens(args.data, min_rating=args.min_rating)
        except FileNotFoundError as err:
            raise CommandError(str(err)) from None
        print(f"data: {args.data}", file=out)
    else:
        print("data: synthetic (no --data or --interactions given)", file=out)
        data = synthetic(random_state=args.seed)
    return data


def cmd_train(args: argparse.Namespace, out: TextIO) -> int:
    # Everything that can be refused is refused before the data are read and
    # the model is trained.
    check_num_threads(args.threads)
    if args.save:
        check_writable(args.save, "--save")
    if args.plot:
        check_plot_target(args.plot)
    for option in ("interactions", "user_features", "item_features"):
        path = getattr(args, option)
        if path is not None and not os.path.isfile(path):
            raise CommandError(f"--{option.replace('_', '-')} {path}: no such file")
    if args.item_name_col and not args.item_features:
        raise CommandError("--item-name-col names a column of --item-features FILE")
    if (args.user_features or args.item_features) and args.interactions is None:
        raise CommandError("--user-features and --item-features go with --interactions FILE")
    if args.weight_col and args.loss == "warp-kos":
        raise CommandError(
            "--weight-col does not go with --loss warp-kos, which weighs no positive"
        )
    if not 0.0 <= args.test_fraction < 1.0:
        raise CommandError(f"--test-fraction must be in [0, 1), got {args.test_fraction}")
    if args.test_fraction == 0 and args.plot:
        raise CommandError("--plot draws the test metrics: it needs --test-fraction above 0")
    model = _model_from(args)
    epochs = default_epochs(args.loss) if args.epochs is None else args.epochs
    data = _with_feature_files(_read_data(args, out), args)
    print(f"{data}", file=out)
    hybrid = not args.no_features and (
        data.user_features is not None or data.item_features is not None
    )
    mode = "hybrid" if hybrid else "pure collaborative (identity features)"
    if args.test_fraction == 0:
        train, test = data.interactions, None
        print(
            f"training on all {train.nnz} positives (no evaluation); model: {args.loss}, "
            f"{args.components} components, {mode}, {epochs} epochs",
            file=out,
        )
    else:
        train, test = _split(data, args.test_fraction, args.seed)
        print(
            f"split: {train.nnz} train / {test.nnz} test positives (seed {args.seed}); "
            f"model: {args.loss}, {args.components} components, {mode}",
            file=out,
        )
    # The training split as a data set: the model keeps its raw ids and, to
    # leave them out of recommendations, each user's training items.
    training = dataclasses.replace(
        data,
        interactions=train,
        user_features=data.user_features if hybrid else None,
        item_features=data.item_features if hybrid else None,
        weights=None,
        timestamps=None,
    )
    history: list[dict[str, float]] = []
    # --weight-col weighs the positives (for "als", their confidences).
    weights = data.weights if args.weight_col and args.interactions is not None else None
    if test is None:
        started = time.perf_counter()
        model.fit(
            training,
            sample_weight=weights,
            epochs=epochs,
            num_threads=args.threads,
            verbose=not args.no_progress,
        )
        print(f"trained {epochs} epochs in {time.perf_counter() - started:.1f} s", file=out)
    else:
        history = train_and_report(
            model,
            data,
            train,
            test,
            epochs,
            args.threads,
            k=args.k,
            hybrid=hybrid,
            out=out,
            progress=not args.no_progress,
            eval_every=args.eval_every,
            patience=args.patience,
            fit_on=training,
            sample_weight=weights,
        )
    if args.save:
        if hybrid:  # so that explanations name the features
            names_of = {}
            for side in ("user", "item"):
                names = getattr(data, f"{side}_feature_names")
                if names and getattr(data, f"{side}_features") is not None:
                    names_of[f"{side}_feature_names"] = np.asarray(names, dtype=str)
            model.metadata = names_of
        model.save(args.save)
        print(f"model saved to {args.save}", file=out)
    if args.plot:
        written = save_learning_curve(history, args.plot, f"orvane {args.loss}, {mode}")
        print(f"learning curves saved to {written}", file=out)
    return 0


def _with_feature_files(data: RecData, args: argparse.Namespace) -> RecData:
    """``data`` with the feature matrices of --user-features and --item-features."""
    from orvane._ingest.feature_files import read_features

    changes: dict[str, Any] = {}
    for side, path, id_col, ids in (
        ("user", args.user_features, args.user_col, data.users),
        ("item", args.item_features, args.item_col, data.items),
    ):
        if path is not None:
            name_col = args.item_name_col if side == "item" else None
            matrix, names, labels = read_features(path, id_col, ids, side, args.sep, name_col)
            changes[f"{side}_features"], changes[f"{side}_feature_names"] = matrix, names
            if labels is not None:
                changes["item_names"] = labels
    return dataclasses.replace(data, **changes) if changes else data


# -- recommendations ----------------------------------------------------------

RETRAIN = "train and save the model again (orvane train --data DIR --save FILE)"


def _load_for_recommend(path: PathLike) -> tuple[Velbrik, dict[str, Array], Sparse | None]:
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


def cmd_recommend(args: argparse.Namespace, out: TextIO) -> int:
    if args.output is not None:
        _output_format(args.output)  # refused before the model is read
        check_writable(args.output, "--output")
    model, meta, exclude = _load_for_recommend(args.model)
    ids = model._fitted_state().ids
    if ids is None or ids.users is None:
        if args.user is None:
            raise CommandError(
                f"{args.model} holds no raw ids (saved by an earlier version, or fitted on a "
                f"matrix): --all and --users need them; {RETRAIN}"
            )
        return _recommend_by_metadata(args, out, model, meta, exclude)
    users_map = ids.user_map()
    if args.all:
        users: list[Any] = users_map.ids.tolist()
    elif args.users is not None:
        users = [_raw_id(text, users_map, f"{args.users}") for text in _lines_of(args.users)]
    else:
        users = [_raw_id(args.user, users_map, "--user")]
    recs = model.by_id.recommend(users, n=args.n, num_threads=args.threads)
    columns: dict[str, Any] = dict(recs._asdict())
    if ids.item_names is not None:
        columns["name"] = ids.item_names[ids.item_map().positions(recs.item)]
    if args.output is not None:
        _write_recommendations(columns, args.output)
        print(
            f"{len(recs.user)} recommendations for {len(users)} users written to {args.output}",
            file=out,
        )
        return 0
    print(_table(columns), file=out)
    print(
        "(score: higher is better; only the order within one user's list means something)", file=out
    )
    return 0


def _raw_id(text: str, users: Any, where: str) -> Any:
    """The raw user id written as ``text`` (ids are compared as the data wrote them)."""
    kind = users.ids.dtype.kind
    candidates: list[Any] = [text]
    if kind in "iu" and text.strip().lstrip("-").isdigit():
        candidates = [int(text)]
    elif kind in "fO":
        for convert in (int, float):
            with contextlib.suppress(ValueError):
                candidates.append(convert(text))
    for key in candidates:
        if key in users:
            return key
    shown = f" ({users[0]} ... {users[len(users) - 1]})" if len(users) else ""
    raise CommandError(
        f"{where}: unknown user {text!r}; the model knows {len(users)} users{shown}: "
        "give their ids as in the training data"
    )


def _lines_of(path: str) -> list[str]:
    with open(path, encoding="utf-8") as fh:
        lines = [line.strip() for line in fh]
    users = [line for line in lines if line]
    if not users:
        raise CommandError(f"--users {path}: no user ids in the file (one id per line)")
    return users


def _output_format(path: str) -> str:
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in (".parquet", ".csv"):
        raise CommandError(f"--output {path}: name a .parquet or .csv file")
    if suffix == ".parquet":
        try:
            import pandas  # noqa: F401
            import pyarrow  # noqa: F401
        except ImportError:
            raise CommandError(
                "--output *.parquet needs pandas and PyArrow: pip install 'orvane[parquet]' "
                "(or write a .csv file)"
            ) from None
    return suffix


def _write_recommendations(columns: dict[str, Any], path: str) -> None:
    """The table of recommendations to a Parquet or CSV file, whole or not at all."""
    import csv

    if _output_format(path) == ".parquet":
        import pandas as pd

        with atomic_write(path) as fh:
            pd.DataFrame(columns).to_parquet(fh, index=False)
        return
    with atomic_write(path) as fh:
        text = io.TextIOWrapper(fh, encoding="utf-8", newline="")
        writer = csv.writer(text)
        writer.writerow(columns)
        writer.writerows(zip(*(values.tolist() for values in columns.values()), strict=True))
        text.flush()
        text.detach()


def _table(columns: dict[str, Any]) -> str:
    """The columns as text, each as wide as its widest cell (numbers right-aligned)."""
    cells = {
        name: [f"{v:.4f}" if name == "score" else printable(str(v)) for v in values.tolist()]
        for name, values in columns.items()
    }
    widths = {name: max([len(name)] + [len(c) for c in column]) for name, column in cells.items()}
    right = {name: columns[name].dtype.kind in "iuf" for name in columns}

    def line(row: Sequence[str]) -> str:
        return "  ".join(
            cell.rjust(widths[name]) if right[name] else cell.ljust(widths[name])
            for name, cell in zip(cells, row, strict=True)
        ).rstrip()

    rows = [line(list(cells))]
    rows.extend(line(row) for row in zip(*cells.values(), strict=True))
    return "\n".join(rows)


def _recommend_by_metadata(
    args: argparse.Namespace, out: TextIO, model: Velbrik, meta: dict[str, Array], exclude: Any
) -> int:
    """A model file of an earlier version: its ids in the metadata, if any."""
    n_users = model.user_features_.shape[0]
    if "user_ids" in meta:
        ids = [str(u) for u in meta["user_ids"]]
        if args.user not in ids:
            known = f" ({printable(ids[0])} ... {printable(ids[-1])})" if ids else ""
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
    print(f"top {args.n} for user {printable(args.user)}:", file=out)
    for rank, (item, score) in enumerate(zip(items[0], scores[0], strict=True), start=1):
        if item < 0:
            break
        # Ids and titles come from the data: printed raw, an escape sequence
        # in them would reach the terminal.
        label = printable(item_ids[item]) if item_ids is not None else str(item)
        name = f"  {printable(names[item])}" if names is not None else ""
        print(f"{rank:>3}. {label:>6}  {score:8.4f}{name}", file=out)
    return 0


# -- serving ------------------------------------------------------------------


def cmd_serve(args: argparse.Namespace, out: TextIO) -> int:
    try:
        from orvane.serve import run
    except ImportError as err:
        raise CommandError(
            f"orvane serve needs FastAPI and uvicorn: pip install 'orvane[serve]' ({err})"
        ) from None
    run(args.model, host=args.host, port=args.port, workers=args.workers)
    return 0


# -- demo ---------------------------------------------------------------------


def cmd_demo(args: argparse.Namespace, out: TextIO) -> int:
    from orvane.datasets import synthetic

    check_num_threads(args.threads)
    if args.data is not None:
        args.interactions, args.min_rating = None, 4.0
        data = _read_data(args, out)
        print(f"{data}", file=out)
    else:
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
    print(
        f"\ntop 5 for user {data.users[user]}, best first (* = a held-out positive: the model "
        "found an item the user is known to like but it never saw).\nA score ranks the items "
        "of one user: higher is better; its sign and size mean nothing on their own.",
        file=out,
    )
    for rank, (item, score) in enumerate(zip(items[0], scores[0], strict=True), start=1):
        mark = "*" if item in held_out else " "
        name = data.item_names[item] if data.item_names is not None else data.items[item]
        print(f"{rank:>3}. {name!s:<40} {score:8.4f} {mark}", file=out)
    return 0


# -- entry point --------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="orvane",
        description="Train, evaluate and use hybrid recommender models.",
        formatter_class=HelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"orvane {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, summary: str, description: str) -> argparse.ArgumentParser:
        return commands.add_parser(
            name, help=summary, description=description, formatter_class=HelpFormatter
        )

    train = command(
        "train",
        "train and evaluate on MovieLens, Last.fm or any file of interactions",
        "Train a model on interaction data, holding out a seeded share of the positives, and "
        "print train and test AUC and precision@k after every epoch.  The data: a folder of "
        "MovieLens 100K files (ratings >= --min-rating are positives) or of Last.fm 2K "
        "files (user_artists.dat) with --data, or a CSV/TSV file with a header row with "
        "--interactions (every row a positive; name its columns with --user-col, --item-col "
        "and --weight-col).",
    )
    source = train.add_mutually_exclusive_group()
    source.add_argument(
        "--data",
        metavar="DIR",
        help="folder of MovieLens 100K or Last.fm 2K files (default: synthetic data)",
    )
    source.add_argument(
        "--interactions",
        metavar="FILE",
        help="CSV or TSV file of interactions with a header row (default: none)",
    )
    train.add_argument(
        "--user-col", default="user", metavar="NAME", help="user id column of --interactions"
    )
    train.add_argument(
        "--item-col", default="item", metavar="NAME", help="item id column of --interactions"
    )
    train.add_argument(
        "--weight-col",
        metavar="NAME",
        help="weight column of --interactions (default: none, every row weighs 1)",
    )
    train.add_argument(
        "--sep",
        type=_separator,
        metavar="CHAR",
        help="field separator of --interactions, one character or 'tab' (default: tab for "
        ".tsv, .tab and .dat files, comma otherwise)",
    )
    train.add_argument(
        "--loss", choices=LOSSES, default="warp", help="ranking loss, or als (least squares)"
    )
    train.add_argument(
        "--epochs",
        type=_positive_int,
        default=None,
        help="passes over the data (default: as Velbrik.fit, 50 for warp, 25 for bpr, 400 "
        "for warp-kos, 15 for als)",
    )
    train.add_argument("--components", type=_positive_int, default=64, help="latent dimensions")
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
    train.add_argument("--schedule", choices=SCHEDULES, default="adagrad", help="adaptive steps")
    train.add_argument(
        "--regularization", type=float, default=30.0, help="L2 penalty of --loss als"
    )
    train.add_argument(
        "--confidence",
        type=float,
        default=3.0,
        help="--loss als: a positive weighs 1 + confidence * its value",
    )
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
        help="threads for training (every loss) and evaluation (at most max(256, 4 x processors))",
    )
    train.add_argument(
        "--no-features",
        action="store_true",
        help="pure collaborative model: identity features only",
    )
    train.add_argument(
        "--min-rating", type=float, default=4.0, help="lowest MovieLens rating that is a positive"
    )
    train.add_argument(
        "--test-fraction",
        type=float,
        default=0.2,
        help="share of the positives held out for evaluation; 0 trains on all of them and "
        "evaluates nothing",
    )
    train.add_argument(
        "--eval-every",
        type=_positive_int,
        default=1,
        metavar="N",
        help="evaluate every N epochs (and after the last)",
    )
    train.add_argument(
        "--patience",
        type=_positive_int,
        default=None,
        metavar="N",
        help="stop once test precision@k has not improved for N evaluations in a row, and keep "
        "the best model (default: train every epoch)",
    )
    train.add_argument(
        "--user-features",
        metavar="FILE",
        help="CSV/TSV of user features for --interactions: long (columns USER-COL, feature and "
        "optionally weight) or wide (USER-COL and one column per attribute) (default: none)",
    )
    train.add_argument(
        "--item-features",
        metavar="FILE",
        help="CSV/TSV of item features for --interactions, long or wide as --user-features "
        "(default: none)",
    )
    train.add_argument(
        "--item-name-col",
        metavar="NAME",
        help="a column of --item-features holding each item's title, shown beside its id and "
        "not used as a feature (default: none)",
    )
    train.add_argument("--seed", type=int, default=42, help="seed of the split and the model")
    train.add_argument("--k", type=_positive_int, default=10, help="k of precision@k")
    train.add_argument(
        "--save", metavar="FILE", help="write the trained model to FILE (.npz) (default: not saved)"
    )
    train.add_argument(
        "--plot",
        metavar="FILE",
        help="write learning curves to FILE (.png; needs matplotlib) (default: no plot)",
    )
    train.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    train.set_defaults(run=cmd_train)

    rec = command(
        "recommend",
        "top items for users from a saved model",
        "List users' top items from a model saved by 'orvane train --save' (or Velbrik.save "
        "after fitting on a data set), by the raw ids of the training data (and the titles "
        "where the data have them), leaving out the items each user had in the training "
        "split: on the screen, or into a Parquet or CSV file with the columns user, item, "
        "score, rank (1 = best) and name.",
    )
    rec.add_argument(
        "--model", required=True, metavar="FILE", help="model file of 'orvane train --save'"
    )
    who = rec.add_mutually_exclusive_group(required=True)
    who.add_argument("--user", metavar="ID", help="one user, by its id in the data")
    who.add_argument("--users", metavar="FILE", help="a file of user ids, one per line")
    who.add_argument("--all", action="store_true", help="every user of the training data")
    rec.add_argument("--n", type=_positive_int, default=10, help="number of items per user")
    rec.add_argument(
        "--output",
        metavar="FILE",
        help="write the lists to FILE (.parquet or .csv) instead of the screen (default: screen)",
    )
    rec.add_argument("--threads", type=_positive_int, default=1, help="threads to score with")
    rec.set_defaults(run=cmd_recommend)

    serve = command(
        "serve",
        "serve a saved model over HTTP (needs orvane[serve])",
        "Serve recommendations, similar items and explanations of a saved model as JSON "
        "over HTTP, with an explorer page at / and the OpenAPI schema at /openapi.json.  "
        "POST /admin/reload, SIGHUP or a new version of MODEL reloads it.",
    )
    serve.add_argument(
        "model", metavar="MODEL", help="model file of 'orvane train --save' (required)"
    )
    serve.add_argument("--host", default="127.0.0.1", help="address to bind")
    serve.add_argument("--port", type=_positive_int, default=8000, help="port to bind")
    serve.add_argument("--workers", type=_positive_int, default=1, help="worker processes")
    serve.set_defaults(run=cmd_serve)

    demo = command(
        "demo",
        "train on MovieLens or synthetic data (no files needed)",
        "Train a hybrid model on MovieLens 100K or Last.fm 2K files (--data) or on a synthetic "
        "data set with planted structure, print the metrics of every epoch and one user's "
        "recommendations, marking the held-out positives among them.",
    )
    demo.add_argument(
        "--data",
        metavar="DIR",
        help="folder of MovieLens 100K or Last.fm 2K files (default: synthetic data)",
    )
    demo.add_argument("--loss", choices=LOSSES, default="warp", help="ranking loss")
    demo.add_argument("--epochs", type=_positive_int, default=20, help="passes over the data")
    demo.add_argument("--threads", type=_positive_int, default=1, help="threads for evaluation")
    demo.add_argument("--seed", type=int, default=42, help="seed of the data, split and model")
    demo.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    demo.set_defaults(run=cmd_demo)
    return parser


def _separator(text: str) -> str:
    if text in ("tab", "\\t"):
        return "\t"
    if len(text) != 1:
        raise argparse.ArgumentTypeError(f"expected one character or 'tab', got {text!r}")
    return text


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def main(argv: Sequence[str] | None = None, out: TextIO | None = None) -> int:
    """Run the command line; returns the exit status."""
    out = sys.stdout if out is None else out
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return int(args.run(args, out))
    except (CommandError, ValueError, TypeError, MemoryError, FloatingPointError) as err:
        message = str(err)
    except OSError as err:  # a file that cannot be read or written
        message = f"{err.filename}: {err.strerror}" if err.filename and err.strerror else str(err)
    except KeyboardInterrupt:
        print("orvane: interrupted", file=sys.stderr)
        return 130
    # One line: what is wrong and what to do, never a traceback.
    print(f"orvane: error: {printable(' '.join(message.split()))}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
