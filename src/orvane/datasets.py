"""Data sets: MovieLens 100K and Last.fm 2K, and a synthetic one.

:func:`fetch_movielens` downloads MovieLens 100K once (checked against its
known SHA-256) into a cache and loads it; :func:`load_movielens` and
:func:`load_lastfm` read local copies; :func:`synthetic` makes a data set
with planted structure.  Every one returns a :class:`RecData`: the
interaction matrix (1 for each positive), the feature matrices where the
data have features (identity columns first, then metadata; rows summing to
1) and the raw ids behind rows and columns, mapped both ways.
"""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from orvane._core.checks import check_int, check_memory, random_state_for
from orvane._core.float32 import WeightRangeError, describe_rows, float32_problem
from orvane._ingest import download as _download
from orvane._ingest.download import fetch_archive
from orvane.data import DatasetBuilder, IdMap, RecData, _interaction_matrices, from_dataframe

if TYPE_CHECKING:
    from collections.abc import Iterable, Iterator, Sequence

    from orvane._core.hints import Array, PathLike, RandomStateLike

__all__ = [
    "RecData",
    "fetch_movielens",
    "load_interactions",
    "load_lastfm",
    "load_movielens",
    "synthetic",
]

# MovieLens 100K genres in the order of the flag columns of the classic u.item.
ML100K_GENRES = (
    "unknown",
    "Action",
    "Adventure",
    "Animation",
    "Children's",
    "Comedy",
    "Crime",
    "Documentary",
    "Drama",
    "Fantasy",
    "Film-Noir",
    "Horror",
    "Musical",
    "Mystery",
    "Romance",
    "Sci-Fi",
    "Thriller",
    "War",
    "Western",
)

# Age bands used as user features.
AGE_BANDS = (
    (18, "under 18"),
    (25, "18-24"),
    (35, "25-34"),
    (45, "35-44"),
    (50, "45-49"),
    (56, "50-55"),
    (10**9, "56+"),
)


def _age_band(age: int) -> str:
    for bound, name in AGE_BANDS:
        if age < bound:
            return name
    return AGE_BANDS[-1][1]


# Longest line the loaders accept, in bytes (the csv module's field limit):
# a longer one is not from a MovieLens file.
MAX_LINE = 1 << 17


class DataFileError(ValueError):
    """A data file that cannot be read as what it should be."""

    def __init__(self, path: PathLike, number: int | None, what: str) -> None:
        where = f"{path} line {number}" if number else str(path)
        super().__init__(f"{where}: {what}")


def _lines(path: PathLike) -> Iterator[tuple[int, str]]:
    """``(line number, text)`` of each non-blank line of a text file.

    A line is decoded as UTF-8, or as Latin-1 when it is not valid UTF-8:
    the classic MovieLens files are Latin-1, copies of them (and the
    tab-separated layout) UTF-8, and a Latin-1 accent is never valid UTF-8.
    """
    with open(path, "rb") as fh:
        for number, raw in enumerate(iter(lambda: fh.readline(MAX_LINE + 1), b""), start=1):
            if len(raw) > MAX_LINE and not raw.endswith(b"\n"):
                raise DataFileError(
                    path,
                    number,
                    f"the line is longer than {MAX_LINE} bytes; is this a MovieLens file?",
                )
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError:
                text = raw.decode("latin-1")
            text = text.rstrip("\r\n")
            if text.strip():
                yield number, text


def _split(
    path: PathLike, number: int, text: str, separator: str, fields: int, layout: str
) -> list[str]:
    """The fields of a line, which must have at least ``fields`` of them."""
    cells = text.split(separator)
    if len(cells) < fields:
        raise DataFileError(
            path,
            number,
            f"{len(cells)} field(s) where {layout} needs {fields}; fix or remove the line",
        )
    return cells


def _decimal(text: str) -> bool:
    """Whether ``text`` is a whole number in ASCII digits (``str.isdigit`` takes '²' too)."""
    return text.isascii() and text.isdigit()


def _numeric_order(keys: Iterable[str]) -> Array:
    """The distinct ids of ``keys`` (strings), numbers in increasing order first.

    Numbers are compared by their digits (length without leading zeros, then
    text), which orders them as their values without converting them, so
    that ids of any length are taken; ids that are not ASCII numbers ('²',
    'u12') follow, in text order.
    """

    def key(k: str) -> tuple[int, int, str, str]:
        if _decimal(k):
            digits = k.lstrip("0")
            return (0, len(digits), digits, k)
        return (1, 0, "", k)

    return np.asarray(sorted(set(keys), key=key))


def _rating(path: PathLike, number: int, text: str, what: str = "rating") -> float:
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not np.isfinite(value):
        raise DataFileError(path, number, f"the {what} {text!r} is not a finite number")
    problem = float32_problem(value)
    if problem is not None:
        raise DataFileError(path, number, f"the {what} {text!r} {problem}")
    return value


def _read_typed_tsv(path: PathLike, required: Sequence[str]) -> list[tuple[int, dict[str, str]]]:
    """Rows of a tab-separated file whose header cells read ``name:type``, as dicts.

    Every row must have a cell for every column of the header, and the
    header must name the ``required`` columns.
    """
    lines = _lines(path)
    header_line = next(lines, None)
    if header_line is None:
        raise DataFileError(
            path,
            0,
            "the file is empty; it needs a header line such as "
            "'user_id:token<TAB>item_id:token<TAB>rating:float'",
        )
    header = [cell.split(":", 1)[0] for cell in header_line[1].split("\t")]
    missing = [name for name in required if name not in header]
    if missing:
        raise DataFileError(
            path,
            header_line[0],
            f"the header has no column {', '.join(missing)} (it lists "
            f"{', '.join(header)}); name the columns as in ml-100k.inter, "
            "e.g. user_id:token",
        )
    layout = f"the header ({len(header)} columns)"
    return [
        (
            number,
            dict(zip(header, _split(path, number, text, "\t", len(header), layout), strict=False)),
        )
        for number, text in lines
    ]


def _read_typed_layout(
    directory: Path,
) -> tuple[
    list[tuple[str, str, float]],
    dict[str, tuple[str, list[str]]],
    dict[str, tuple[str | None, str | None, str | None]],
]:
    inter = next(directory.glob("*.inter"))
    ratings = [
        (r["user_id"], r["item_id"], _rating(inter, number, r["rating"]))
        for number, r in _read_typed_tsv(inter, ("user_id", "item_id", "rating"))
    ]
    items: dict[str, tuple[str, list[str]]] = {}
    users: dict[str, tuple[str | None, str | None, str | None]] = {}
    item_file = next(directory.glob("*.item"), None)
    if item_file is not None:
        for _, r in _read_typed_tsv(item_file, ("item_id",)):
            genres = r.get("class", "").split()
            items[r["item_id"]] = (r.get("movie_title", r["item_id"]), genres)
    user_file = next(directory.glob("*.user"), None)
    if user_file is not None:
        for _, r in _read_typed_tsv(user_file, ("user_id",)):
            users[r["user_id"]] = (r.get("age"), r.get("gender"), r.get("occupation"))
    return ratings, items, users


def _read_classic_layout(
    directory: Path,
) -> tuple[
    list[tuple[str, str, float]],
    dict[str, tuple[str, list[str]]],
    dict[str, tuple[str | None, str | None, str | None]],
]:
    ratings = []
    path = directory / "u.data"
    for number, text in _lines(path):
        user, item, rating = _split(
            path, number, text, "\t", 4, "u.data (user, item, rating, timestamp)"
        )[:3]
        ratings.append((user, item, _rating(path, number, rating)))
    genres = list(ML100K_GENRES)
    path = directory / "u.genre"
    if path.exists():
        pairs = []
        for number, text in _lines(path):
            name, position = _split(path, number, text.strip(), "|", 2, "u.genre (name, number)")[
                :2
            ]
            if not _decimal(position) or len(position) > 9:
                raise DataFileError(path, number, f"the genre number {position!r} is not a number")
            pairs.append((name, int(position)))
        genres = [name for name, _ in sorted(pairs, key=lambda p: p[1])]
    items: dict[str, tuple[str, list[str]]] = {}
    users: dict[str, tuple[str | None, str | None, str | None]] = {}
    path = directory / "u.item"
    if path.exists():
        for number, text in _lines(path):
            cells = _split(path, number, text, "|", 2, "u.item (id, title, ..., genre flags)")
            flags = cells[5 : 5 + len(genres)]
            items[cells[0]] = (
                cells[1],
                [g for g, f in zip(genres, flags, strict=False) if f == "1"],
            )
    path = directory / "u.user"
    if path.exists():
        for number, text in _lines(path):
            user, age, gender, occupation = _split(
                path, number, text, "|", 5, "u.user (id, age, gender, occupation, zip code)"
            )[:4]
            users[user] = (age, gender, occupation)
    return ratings, items, users


def load_movielens(
    path: PathLike,
    min_rating: float = 4.0,
    identity_features: bool = True,
    identity_weight: float = 4.0,
) -> RecData:
    """Load MovieLens 100K from a directory of local files.

    Two layouts are read: the tab-separated files with a typed header
    (``ml-100k.inter``, ``ml-100k.item``, ``ml-100k.user``; any ``*.inter``
    with its ``*.item`` and ``*.user``) and the classic one (``u.data``,
    ``u.item``, ``u.user``, optionally ``u.genre``).

    Text is read as UTF-8; a line that is not valid UTF-8 is read as
    Latin-1, the encoding of the classic files, so titles come out right
    from the original files and from UTF-8 copies alike.  A line with too
    few fields, a header without a needed column, a rating that is not a
    finite number or a line longer than 128 KiB raises ValueError naming
    the file and the line.

    Parameters
    ----------
    path : str or Path
        The directory that holds the files.
    min_rating : float, default 4.0
        Ratings at or above it are positives; lower ones are dropped.
    identity_features : bool, default True
        Start both feature matrices with one identity column per user
        (item).  Metadata features follow: ``genre:<name>`` for items;
        ``age:<band>``, ``gender:<M/F>`` and ``occupation:<name>`` for users.
    identity_weight : float, default 4.0
        Weight of the identity feature against all metadata features of a
        row together (see :meth:`orvane.data.DatasetBuilder.user_features`):
        with 4.0 the identity carries 0.8 of each row and the metadata 0.2,
        which keeps the hybrid model at least as accurate as the pure
        collaborative one on users and items with many interactions.

    Returns
    -------
    RecData
        Every user and item of the files (also those without positives),
        in increasing numeric id order; ``weights`` holds the ratings of the
        positives.

    Examples
    --------
    >>> from orvane.datasets import load_movielens
    >>> data = load_movielens("../shared/data/ml-100k")  # doctest: +SKIP
    >>> data                                             # doctest: +SKIP
    RecData(943 users x 1682 items, 55375 positives, 973 user features, 1701 item features)
    """
    if (
        isinstance(min_rating, bool)
        or not isinstance(min_rating, (int, float))
        or not np.isfinite(min_rating)
    ):
        raise ValueError(f"min_rating must be a finite number, got {min_rating!r}")
    directory = Path(path)
    if not directory.is_dir():
        raise FileNotFoundError(
            f"{directory} is not a directory; pass the folder that holds the MovieLens files"
        )
    if next(directory.glob("*.inter"), None) is not None:
        ratings, items, users = _read_typed_layout(directory)
    elif (directory / "u.data").exists():
        ratings, items, users = _read_classic_layout(directory)
    else:
        raise FileNotFoundError(
            f"no MovieLens files in {directory}: expected ml-100k.inter "
            "(tab-separated with a typed header) or u.data (classic layout)"
        )
    user_ids = _numeric_order(set(users) | {r[0] for r in ratings}).tolist()
    item_ids = _numeric_order(set(items) | {r[1] for r in ratings}).tolist()

    builder = DatasetBuilder(identity_features, identity_features)
    builder.add_users(user_ids)
    builder.add_items(item_ids)
    user_meta = {}
    for user, (age, gender, occupation) in users.items():
        feats = []
        if age is not None and _decimal(age.strip().removeprefix("-")):
            # Compared as digits: a number too long for int() is older than any band.
            digits = age.strip().removeprefix("-").lstrip("0") or "0"
            years = int(digits) if len(digits) <= 9 else 10**9
            feats.append(f"age:{_age_band(-years if age.strip().startswith('-') else years)}")
        if gender:
            feats.append(f"gender:{gender}")
        if occupation:
            feats.append(f"occupation:{occupation}")
        user_meta[user] = feats
    item_meta = {item: [f"genre:{g}" for g in genres] for item, (_, genres) in items.items()}
    builder.add_user_features(sorted({f for feats in user_meta.values() for f in feats}))
    builder.add_item_features(sorted({f for feats in item_meta.values() for f in feats}))

    positives = [r for r in ratings if r[2] >= min_rating]
    interactions, weights = builder.interactions(positives)
    user_features = builder.user_features(user_meta.items(), identity_weight=identity_weight)
    item_features = builder.item_features(item_meta.items(), identity_weight=identity_weight)

    return builder.dataset(
        interactions,
        weights,
        user_features,
        item_features,
        item_names=np.asarray([items.get(i, (i, []))[0] for i in item_ids]),
    )


# The archives fetch_movielens knows: URL, SHA-256 and size of the download,
# and the folder in the cache.
MOVIELENS = {
    "100k": (
        "https://files.grouplens.org/datasets/movielens/ml-100k.zip",
        "50d2a982c66986937beb9ffb3aa76efe955bf3d5c6b761f4e3a7cd717c6a3229",
        4_924_029,
        "ml-100k",
    ),
}


def fetch_movielens(
    variant: str = "100k",
    data_home: PathLike | None = None,
    *,
    min_rating: float = 4.0,
    identity_features: bool = True,
    identity_weight: float = 4.0,
    url: str | None = None,
    sha256: str | None = None,
) -> RecData:
    """MovieLens from the cache, downloaded from GroupLens on the first call.

    The archive is fetched over HTTPS and refused unless its SHA-256 is the
    known one; it is unpacked safely (no member may point outside the
    cache folder; the members' count and size are limited) into a temporary
    folder that is renamed into the cache once complete, so an interrupted
    or refused download leaves nothing behind.  Later calls read the cache,
    once its files are found to be those unpacked (their sizes and SHA-256
    are kept beside them; a changed, removed or added file means a new
    download).  Concurrent calls into one cache take turns and all succeed;
    what a killed download left there is removed by the next call.  A
    mirror's archive must hold the MovieLens files in one folder.

    Parameters
    ----------
    variant : {"100k"}, default "100k"
        MovieLens 100K (100,000 ratings of 1,682 films by 943 users).
    data_home : str or Path, optional
        The cache folder.  Default: the environment variable
        ``ORVANE_DATA``, else ``$XDG_CACHE_HOME/orvane``, else
        ``~/.cache/orvane``.
    min_rating, identity_features, identity_weight
        As in :func:`load_movielens`.
    url, sha256 : str, optional
        A mirror of the archive and the SHA-256 of its content (both, or
        neither).  A cached copy is used only if it came from an archive
        with that SHA-256.

    Returns
    -------
    RecData

    Examples
    --------
    >>> from orvane.datasets import fetch_movielens
    >>> data = fetch_movielens()  # doctest: +SKIP
    >>> data                      # doctest: +SKIP
    RecData(943 users x 1682 items, 55375 positives, 973 user features, 1701 item features)
    """
    if variant not in MOVIELENS:
        raise ValueError(
            f"variant must be one of {', '.join(map(repr, MOVIELENS))}, got {variant!r}"
        )
    if (url is None) != (sha256 is None):
        raise ValueError("give url and sha256 together (the checksum of the mirror's archive)")
    known_url, known_sha256, max_download, folder = MOVIELENS[variant]
    if url is None or sha256 is None:
        url, sha256 = known_url, known_sha256
    else:  # a mirror's archive may differ in size
        max_download = 1 << 28
    cached = fetch_archive(
        url, sha256, folder, data_home, max_download=max_download, max_unpacked=1 << 28
    )
    # The archive holds its files in a folder of their own (ml-100k/u.data).
    found = [path.parent for path in sorted(cached.glob("**/u.data"))]
    if not found:
        raise FileNotFoundError(f"{cached} holds no u.data; the archive is not MovieLens")
    if len(found) > 1:
        folders = ", ".join(repr(path.relative_to(cached).as_posix()) for path in found)
        raise _download.ArchiveError(
            f"the archive holds MovieLens files in {len(found)} folders ({folders}), so which "
            f"to load is not clear; refused (load one with load_movielens({str(found[0])!r}))"
        )
    return load_movielens(
        found[0],
        min_rating=min_rating,
        identity_features=identity_features,
        identity_weight=identity_weight,
    )


def load_lastfm(path: PathLike) -> RecData:
    """Load Last.fm 2K (HetRec 2011) from a directory of local files.

    Reads ``user_artists.dat`` (tab-separated user id, artist id and play
    count, with or without the header line ``userID artistID weight``) and,
    when present, ``artists.dat`` (id, name, ...) for the artists' names.
    Every (user, artist) pair with a positive play count is a positive;
    ``weights`` holds the play counts (a pair listed twice adds up).

    A line with too few fields or a count that is not a non-negative number
    raises ValueError naming the file and the line.

    Parameters
    ----------
    path : str or Path
        The directory that holds the files.

    Returns
    -------
    RecData
        Users and artists in increasing numeric id order (ids as the file's
        strings), without feature matrices (a model then uses identity
        features); ``item_names`` from ``artists.dat`` (the id where a name
        is missing).

    Examples
    --------
    >>> from orvane.datasets import load_lastfm
    >>> data = load_lastfm("../shared/data/lastfm-2k")  # doctest: +SKIP
    >>> data                                            # doctest: +SKIP
    RecData(1892 users x 17632 items, 92834 positives)
    """
    directory = Path(path)
    plays = directory / "user_artists.dat"
    if not plays.is_file():
        raise FileNotFoundError(
            f"{plays} does not exist; pass the folder that holds the Last.fm user_artists.dat"
        )
    users, artists, counts, lines = [], [], [], []
    for number, text in _lines(plays):
        user, artist, count = (
            c.strip()
            for c in _split(
                plays, number, text, "\t", 3, "user_artists.dat (user, artist, play count)"
            )[:3]
        )
        if number == 1 and not user.isdigit():
            continue  # the header line
        value = _rating(plays, number, count, "play count")
        if value < 0:
            raise DataFileError(plays, number, f"the play count {count!r} is negative")
        users.append(user)
        artists.append(artist)
        counts.append(value)
        lines.append(number)
    names = {}
    artist_file = directory / "artists.dat"
    if artist_file.is_file():
        for number, text in _lines(artist_file):
            cells = _split(artist_file, number, text, "\t", 2, "artists.dat (id, name, ...)")
            if number == 1 and not cells[0].strip().isdigit():
                continue
            names[cells[0].strip()] = cells[1]
    user_ids, artist_ids = _numeric_order(users), _numeric_order(artists)
    play_counts = np.asarray(counts, np.float32)
    positive = play_counts > 0
    user_at = {u: i for i, u in enumerate(user_ids.tolist())}
    artist_at = {a: i for i, a in enumerate(artist_ids.tolist())}
    rows = np.fromiter((user_at[u] for u in users), np.int64, len(users))
    cols = np.fromiter((artist_at[a] for a in artists), np.int64, len(artists))
    try:
        interactions, weights = _interaction_matrices(
            rows[positive],
            cols[positive],
            play_counts[positive],
            (len(user_ids), len(artist_ids)),
            "sum",
        )
    except WeightRangeError as err:
        at = np.asarray(lines)[positive][err.rows]
        raise DataFileError(plays, None, f"{describe_rows(at, 'line')}: {err.reason}") from None
    return RecData(
        interactions=interactions,
        users=IdMap(user_ids),
        items=IdMap(artist_ids),
        item_names=np.asarray([names.get(a, a) for a in artist_ids.tolist()]),
        weights=weights,
    )


def load_interactions(
    path: PathLike,
    user_col: str = "user",
    item_col: str = "item",
    weight_col: str | None = None,
    sep: str | None = None,
) -> RecData:
    """Load a CSV or TSV file of interactions with a header row naming its columns.

    Every row is a positive interaction of the user in column ``user_col``
    with the item in column ``item_col``; other columns are ignored.  Ids are
    read as strings, users and items numbered in the order they first
    appear (as :func:`orvane.data.from_dataframe` does; a pair listed twice
    weighs the sum).  Fields may be quoted as in CSV.

    Parameters
    ----------
    path : str or Path
    user_col, item_col : str, default "user", "item"
        The header names of the id columns.
    weight_col : str, optional
        The header name of a column of finite, non-negative weights
        (``weights`` of the result); without it every row weighs 1.
    sep : str, optional
        The field separator; default: a tab for ``.tsv``, ``.tab`` and
        ``.dat`` files, a comma otherwise.

    A missing file raises FileNotFoundError; a header without a named
    column, a short row, an empty id, a weight that is not a number or text
    that is not UTF-8 raise ValueError naming the file and the line.

    Returns
    -------
    RecData
        Without feature matrices (a model then uses identity features).

    Examples
    --------
    >>> import os, tempfile
    >>> from orvane.datasets import load_interactions
    >>> path = os.path.join(tempfile.mkdtemp(), "plays.csv")
    >>> _ = open(path, "w").write("user,artist,plays\\nann,7,3\\nbob,7,1\\nann,9,5\\n")
    >>> data = load_interactions(path, item_col="artist", weight_col="plays")
    >>> data.users.ids.tolist(), data.items.ids.tolist(), data.weights.sum()
    (['ann', 'bob'], ['7', '9'], np.float32(9.0))
    """
    import csv

    path = Path(path)
    if sep is None:
        sep = "\t" if path.suffix.lower() in (".tsv", ".tab", ".dat") else ","
    if not isinstance(sep, str) or len(sep) != 1:
        raise ValueError(f"sep must be one character, got {sep!r}")
    wanted = [user_col, item_col] + ([weight_col] if weight_col is not None else [])
    columns: dict[str, list[Any]] = {name: [] for name in wanted}
    lines: list[int] = []
    with open(path, encoding="utf-8-sig", newline="") as fh:
        reader = csv.reader(fh, delimiter=sep)
        try:
            header = next(reader, None)
            if header is None:
                raise DataFileError(
                    path, 0, f"the file is empty; it needs a header line naming {', '.join(wanted)}"
                )
            header = [cell.strip() for cell in header]
            missing = [name for name in wanted if name not in header]
            if missing:
                raise DataFileError(
                    path,
                    1,
                    f"the header has no column {', '.join(map(repr, missing))} (it lists "
                    f"{', '.join(map(repr, header))}); name the columns with --user-col, "
                    "--item-col and --weight-col (or the function's arguments), or check --sep",
                )
            at = {name: header.index(name) for name in wanted}
            needed = max(at.values()) + 1
            for row in reader:
                if not row or all(not cell.strip() for cell in row):
                    continue
                if len(row) < needed:
                    raise DataFileError(
                        path,
                        reader.line_num,
                        f"{len(row)} field(s) where the header needs {needed}",
                    )
                for name, index in at.items():
                    columns[name].append(row[index].strip())
                lines.append(reader.line_num)
                if not (columns[user_col][-1] and columns[item_col][-1]):
                    raise DataFileError(path, reader.line_num, "an empty user or item id")
                if weight_col is not None:
                    text = columns[weight_col][-1]
                    weight = _rating(path, reader.line_num, text, "weight")
                    if weight < 0:
                        raise DataFileError(
                            path,
                            reader.line_num,
                            f"the weight {text!r} is negative; every row is a positive "
                            "(leave out the rows that are not)",
                        )
                    columns[weight_col][-1] = weight
        except UnicodeDecodeError:
            raise DataFileError(path, 0, "the file is not UTF-8 text") from None
        except csv.Error as err:
            raise DataFileError(path, reader.line_num, f"not a well-formed line ({err})") from None
    arrays = {name: np.asarray(values, dtype=object) for name, values in columns.items()}
    if weight_col is not None:
        arrays[weight_col] = np.asarray(columns[weight_col], np.float64)
    try:
        return from_dataframe(arrays, user_col, item_col, weight_col)
    except WeightRangeError as err:  # duplicates whose weights add up beyond float32
        numbers = np.asarray(lines)[err.rows]
        raise DataFileError(path, None, f"{describe_rows(numbers, 'line')}: {err.reason}") from None


def synthetic(
    n_users: int = 600,
    n_items: int = 400,
    n_user_features: int = 24,
    n_item_features: int = 32,
    n_factors: int = 8,
    positives_per_user: int = 20,
    noise: float = 0.3,
    identity_features: bool = True,
    identity_weight: float = 1.0,
    random_state: RandomStateLike = 0,
) -> RecData:
    """A data set with planted structure, for demos and tests (no download).

    Every metadata feature has a hidden taste vector; a user's (item's)
    taste is the mean of the vectors of its 2-4 features plus a little
    personal noise.  Each user's positives are drawn from the items whose
    taste matches theirs best, so both the features and the interaction
    pattern carry signal.

    Parameters
    ----------
    n_users, n_items : int
    n_user_features, n_item_features : int
        Metadata features per side (identity columns come on top).
    n_factors : int
        Dimension of the hidden tastes.
    positives_per_user : int
        Positive interactions per user.
    noise : float, default 0.3
        Scale of the random part of each user's liking of each item; higher
        values make the planted tastes harder to recover.
    identity_features : bool, default True
    identity_weight : float, default 1.0
        Weight of the identity feature against the metadata features of a
        row (see :meth:`orvane.data.DatasetBuilder.user_features`).
    random_state : int, RandomState, Generator or None, default 0

    Returns
    -------
    RecData

    Examples
    --------
    >>> from orvane.datasets import synthetic
    >>> data = synthetic(n_users=50, n_items=40, positives_per_user=5)
    >>> data.interactions.shape, int(data.interactions.sum())
    ((50, 40), 250)
    """
    for name, value in (
        ("n_users", n_users),
        ("n_items", n_items),
        ("n_user_features", n_user_features),
        ("n_item_features", n_item_features),
        ("n_factors", n_factors),
        ("positives_per_user", positives_per_user),
    ):
        check_int(name, value, 1, say="a positive integer")
    if not (isinstance(noise, (int, float)) and np.isfinite(noise) and noise >= 0):
        raise ValueError(f"noise must be a finite number >= 0, got {noise!r}")
    if positives_per_user > n_items:
        raise ValueError(f"positives_per_user ({positives_per_user}) exceeds n_items ({n_items})")
    check_memory(
        8
        * (
            n_factors * (n_users + n_items + n_user_features + n_item_features)
            + 2 * n_users * positives_per_user
        )
        + 3 * 8 * (1 << 22),
        "this synthetic data set",
        "lower n_users, n_items or n_factors",
    )
    rng = random_state_for(random_state)
    user_taste = rng.standard_normal((n_user_features, n_factors))
    item_taste = rng.standard_normal((n_item_features, n_factors))

    def members(n_rows: int, n_features: int, taste: Array) -> tuple[list[Array], Array]:
        feats = [
            rng.choice(n_features, size=min(rng.randint(2, 5), n_features), replace=False)
            for _ in range(n_rows)
        ]
        vectors = np.stack([taste[f].mean(axis=0) for f in feats])
        vectors += 0.3 * rng.standard_normal(vectors.shape)
        return feats, vectors

    user_feats, users = members(n_users, n_user_features, user_taste)
    item_feats, items = members(n_items, n_item_features, item_taste)
    popularity = 0.5 * rng.standard_normal(n_items)
    # Block by block of users, so that memory grows with the output, not with
    # n_users * n_items (the noise is drawn in the same order either way).
    block = max(1, (1 << 22) // n_items)
    chosen = np.empty((n_users, positives_per_user), np.int64)
    for start in range(0, n_users, block):
        stop = min(start + block, n_users)
        affinity = (
            users[start:stop] @ items.T
            + popularity
            + noise * rng.gumbel(size=(stop - start, n_items))
        )
        chosen[start:stop] = np.argpartition(-affinity, positives_per_user - 1, axis=1)[
            :, :positives_per_user
        ]

    builder = DatasetBuilder(identity_features, identity_features)
    user_ids = np.arange(n_users)
    item_ids = np.arange(n_items)
    builder.add_users(user_ids.tolist())
    builder.add_items(item_ids.tolist())
    builder.add_user_features([f"ufeat:{f}" for f in range(n_user_features)])
    builder.add_item_features([f"ifeat:{f}" for f in range(n_item_features)])
    interactions, _ = builder.interactions((u, int(i)) for u in range(n_users) for i in chosen[u])
    user_features = builder.user_features(
        ((u, [f"ufeat:{f}" for f in feats]) for u, feats in enumerate(user_feats)),
        identity_weight=identity_weight,
    )
    item_features = builder.item_features(
        ((i, [f"ifeat:{f}" for f in feats]) for i, feats in enumerate(item_feats)),
        identity_weight=identity_weight,
    )
    return builder.dataset(
        interactions,
        user_features=user_features,
        item_features=item_features,
        item_names=np.asarray([f"item {i}" for i in item_ids]),
    )
