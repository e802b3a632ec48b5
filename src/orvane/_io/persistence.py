"""The model file of :class:`orvane.Velbrik`: writing it whole, reading it as untrusted.

A model file is a NumPy ``.npz`` archive of plain arrays: ``format``, the
hyperparameters under ``param/``, the state arrays and scales under
``state/``, the feature matrices of the last fit under ``features/`` and the
user's metadata under ``meta/``.  Nothing in it is pickled.
"""

from __future__ import annotations

import io
import numbers
import os
from collections.abc import Mapping
from typing import TYPE_CHECKING

import numpy as np

from orvane._core.checks import csr_from_arrays
from orvane._core.params import ADDED_DEFAULTS, HYPERPARAMETERS, check_hyperparameters
from orvane._core.state import ARRAYS, STATE_ARRAYS, FittedState
from orvane._io.files import atomic_write
from orvane._io.npz import InvalidArchive, NpzReader
from orvane._query.ids import ids_contents, read_ids
from orvane.models.velbrik.CLproximity._native_warp import SCALE_FOLD_THRESHOLD

if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

    from orvane._core.hints import Array, PathLike, Sparse

__all__ = ["read_model", "write_model"]

FILE_FORMAT = 1


def state_problem(name: str, array: Array, schedule: str) -> str | None:
    """What is wrong with a state array that no trained model can hold, or None."""
    if not np.isfinite(array).all():
        return f"{name} holds NaN or infinite values"
    kind = ARRAYS[name].kind
    if kind != "params" and array.size:
        # Sums and averages of squares: adagrad's sums start at 1, the rest at 0.
        if schedule == "adagrad" and kind == "grad" and array.min() < 1.0:
            return f"{name} holds values below 1, which adagrad never leaves"
        if array.min() < 0.0:
            return f"{name} holds negative values; it accumulates squares"
    return None


def write_model(
    path: PathLike, params: dict[str, Any], state: FittedState, metadata: Mapping[str, Any]
) -> None:
    """Write a model file atomically; refuse first what :func:`read_model` would refuse.

    ``params`` must have been checked and ``state`` must fit them.
    """
    contents = _contents(params, state, metadata)
    with atomic_write(path) as fh:
        np.savez(fh, **contents)


def _contents(
    params: dict[str, Any], state: FittedState, metadata: Mapping[str, Any]
) -> dict[str, Any]:
    """The members of a model file, each refused first if :func:`read_model` would refuse it."""
    for name in STATE_ARRAYS:
        problem = state_problem(name, state.arrays[name], params["learning_schedule"])
        if problem:
            raise ValueError(f"cannot save this model: {problem}")
    contents = {"format": np.int64(FILE_FORMAT)}
    for name in HYPERPARAMETERS:
        value = params[name]
        if name == "random_state":
            value = value if isinstance(value, numbers.Integral) else -1
        elif value is None:  # a loss-dependent default
            value = np.nan
        contents[f"param/{name}"] = np.asarray(value)
    for name in STATE_ARRAYS:
        contents[f"state/{name}"] = state.arrays[name]
    contents["state/item_scale"] = np.float64(state.native.item_scale)
    contents["state/user_scale"] = np.float64(state.native.user_scale)
    for side, feat in (("user", state.user_features), ("item", state.item_features)):
        contents[f"features/{side}/data"] = feat.data
        contents[f"features/{side}/indices"] = feat.indices
        contents[f"features/{side}/indptr"] = feat.indptr
        contents[f"features/{side}/shape"] = np.asarray(feat.shape, np.int64)
    contents.update(_metadata_contents(metadata))
    contents.update(ids_contents(state.ids))
    return contents


def _metadata_contents(metadata: Mapping[str, Any]) -> dict[str, Array]:
    if not isinstance(metadata, Mapping) or not all(isinstance(key, str) for key in metadata):
        raise TypeError("metadata must be a dict with str keys to be saved")
    contents = {}
    for key, value in metadata.items():
        array = np.asarray(value)
        if array.dtype.kind not in "biufUS":
            raise TypeError(
                f"metadata[{key!r}] must be numbers or strings to be saved, got dtype {array.dtype}"
            )
        contents[f"meta/{key}"] = array
    return contents


def _read_metadata(archive: NpzReader) -> dict[str, Array]:
    return {key[len("meta/") :]: archive.array(key, "biufUS") for key in archive.keys("meta/")}


def _archive_bytes(contents: Mapping[str, Any]) -> bytes:
    buffer = io.BytesIO()
    np.savez(buffer, **contents)
    return buffer.getvalue()


def read_model(
    source: PathLike | bytes, name: str | None = None
) -> tuple[dict[str, Any], FittedState, dict[str, Array]]:
    """``(params, state, metadata)`` of a model file, every member checked before use.

    ``source`` is the file, or its content as bytes (then ``name`` names it
    in messages).  A file that no trained model can have written raises
    ValueError "<name> is not a valid orvane model file: <what>".
    """
    if name is None:
        name = "the model" if isinstance(source, bytes) else os.fspath(source)
    try:
        with NpzReader(source) as archive:
            return _from_archive(archive)
    except InvalidArchive as err:
        raise ValueError(f"{name} is not a valid orvane model file: {err}") from None


def _from_archive(archive: NpzReader) -> tuple[dict[str, Any], FittedState, dict[str, Array]]:
    def scalar(key: str, kinds: str) -> Any:
        return archive.array(key, kinds, shape=()).item()

    if "format" not in archive:
        raise InvalidArchive("it has no format entry (is it an orvane model file?)")
    version = scalar("format", "iu")
    if version != FILE_FORMAT:
        raise InvalidArchive(
            f"it has format {version}; this version of orvane reads format {FILE_FORMAT}"
        )
    params: dict[str, Any] = {
        name: ADDED_DEFAULTS[name]
        if name in ADDED_DEFAULTS and f"param/{name}" not in archive
        else scalar(f"param/{name}", kinds)
        for name, kinds in HYPERPARAMETERS.items()
    }
    if params["random_state"] == -1:
        params["random_state"] = None
    for name in ("learning_rate", "item_alpha", "user_alpha"):
        if np.isnan(params[name]):
            params[name] = None
    try:
        check_hyperparameters(params)
    except ValueError as err:
        raise InvalidArchive(f"its hyperparameters are invalid ({err})") from None

    features = {side: _saved_features(archive, side) for side in ("user", "item")}
    d = params["n_components"]
    arrays = {}
    for name, spec in ARRAYS.items():
        shape = spec.shape(features[spec.side].shape[1], d)
        array = archive.array(f"state/{name}", "f", shape=shape, itemsize=4)
        problem = state_problem(name, array, params["learning_schedule"])
        if problem:
            raise InvalidArchive(problem)
        arrays[name] = array
    scales = []
    for side in ("item", "user"):
        scale = scalar(f"state/{side}_scale", "f")
        if not (0.0 < scale <= SCALE_FOLD_THRESHOLD):
            raise InvalidArchive(
                f"{side}_scale is {scale!r}; a trained model's scale lies "
                f"in (0, {SCALE_FOLD_THRESHOLD:g}]"
            )
        scales.append(scale)
    state = FittedState.create(
        arrays, params, features["user"], features["item"], scales=tuple(scales)
    )
    state.ids = read_ids(archive, features["user"].shape[0], features["item"].shape[0])
    return params, state, _read_metadata(archive)


def _saved_features(archive: NpzReader, side: str) -> Sparse:
    """The feature matrix of one side, its structure checked before use."""
    prefix = f"features/{side}"
    shape = archive.array(f"{prefix}/shape", "iu", shape=(2,))
    if shape.min() < 1 or shape.max() > np.iinfo(np.int32).max:
        raise InvalidArchive(f"{side} features have shape {tuple(shape)}")
    indptr = archive.array(f"{prefix}/indptr", "iu", shape=(int(shape[0]) + 1,))
    nnz = int(indptr[-1])
    if not 0 <= nnz <= np.iinfo(np.int32).max:
        raise InvalidArchive(f"{side} features claim {nnz} entries")
    indices = archive.array(f"{prefix}/indices", "iu", shape=(nnz,))
    data = archive.array(f"{prefix}/data", "f", shape=(nnz,))
    try:
        return csr_from_arrays(data, indices, indptr, shape, f"the {side} feature matrix")
    except ValueError as err:
        raise InvalidArchive(str(err).split(";")[0]) from None


# -- pickling -----------------------------------------------------------------

PICKLED = ("attributes", "model", "metadata", "rng", "history")


def pickled(
    attributes: Mapping[str, Any], state: FittedState | None, metadata: Mapping[str, Any] | None
) -> dict[str, Any]:
    """What a pickled :class:`orvane.Velbrik` holds: plain values and bytes only.

    ``attributes`` are the estimator's own (the hyperparameters as given).  A
    fitted model's learned state and metadata go as the content of its model
    file, written with the hyperparameters the state was trained with (so
    that the file is valid even when the estimator's were changed since);
    an unfitted model's metadata as an archive of their own; the random
    stream that orders the training examples as its numbers, so that a copy
    trains on as the original would; the training history as its records
    (numbers by name).
    """
    attributes = dict(attributes)
    if state is None:
        kept = _archive_bytes(_metadata_contents(metadata)) if metadata else None
        return {
            "attributes": attributes,
            "model": None,
            "metadata": kept,
            "rng": None,
            "history": None,
        }
    return {
        "attributes": attributes,
        "model": _archive_bytes(_contents(state.params, state, metadata or {})),
        "metadata": None,
        "rng": _stream_numbers(state.rng, attributes.get("random_state")),
        "history": [dict(record) for record in state.history],
    }


# What a hyperparameter can hold as given to the constructor: plain values
# (checked where they are used, as for a constructed model) and the random
# generators random_state takes.
PLAIN = (
    type(None),
    bool,
    int,
    float,
    str,
    np.generic,
    np.random.RandomState,
    np.random.Generator,
)


def unpickled(
    value: object, owner: type
) -> tuple[dict[str, Any], FittedState | None, dict[str, Array]]:
    """``(attributes, state, metadata)`` of what :func:`pickled` made, checked as :func:`read_model` checks a file.

    The attributes are the hyperparameters of ``owner`` (the class), each a
    plain value (numbers, strings, None, or a numpy random generator for
    ``random_state``), and any public attributes the user set that the
    class does not define; nothing else.  Anything else raises ValueError
    "not a valid pickled Velbrik: <what>".
    """
    what = "the pickled Velbrik"

    def refuse(problem: str) -> ValueError:
        return ValueError(f"not a valid pickled Velbrik: {problem}")

    if not isinstance(value, dict) or sorted(value) != sorted(PICKLED):
        raise refuse(f"its state must be a dict with the keys {', '.join(PICKLED)}")
    attributes = value["attributes"]
    if not isinstance(attributes, dict) or not all(isinstance(key, str) for key in attributes):
        raise refuse("its attributes must be a dict with str keys")
    attributes = {**ADDED_DEFAULTS, **attributes}  # pickled before these existed
    missing = [name for name in HYPERPARAMETERS if name not in attributes]
    if missing:
        raise refuse(f"it has no {', '.join(missing)}")
    # Nothing may stand in for the learned state or shadow what the class defines.
    foreign = [
        name
        for name in attributes
        if name not in HYPERPARAMETERS
        and (not name.isidentifier() or name.startswith("_") or hasattr(owner, name))
    ]
    if foreign:
        raise refuse(
            f"its attributes hold {', '.join(map(repr, sorted(foreign)))}, which no "
            f"{owner.__name__} has"
        )
    odd = [name for name in HYPERPARAMETERS if not isinstance(attributes[name], PLAIN)]
    if odd:
        raise refuse(
            "its hyperparameters must be plain values (numbers, strings, None; a numpy "
            f"random generator for random_state), not those of {', '.join(odd)}"
        )
    for key in ("model", "metadata"):
        if value[key] is not None and not isinstance(value[key], bytes):
            raise refuse(f"its {key} must be bytes or None")
    if value["model"] is None:
        if value["rng"] is not None or value["history"] is not None:
            raise refuse("an unfitted model has no training stream or history")
        metadata = {}
        if value["metadata"] is not None:
            try:
                with NpzReader(value["metadata"]) as archive:
                    metadata = _read_metadata(archive)
            except InvalidArchive as err:
                raise refuse(f"its metadata: {err}") from None
        return attributes, None, metadata
    if value["metadata"] is not None:
        raise refuse("a fitted model keeps its metadata in its model")
    history = value["history"]
    if not isinstance(history, list) or not all(
        isinstance(record, dict)
        and all(
            isinstance(key, str) and type(number) in (int, float) for key, number in record.items()
        )
        for record in history
    ):
        raise refuse("its history must be a list of records of numbers by name")
    _, state, metadata = read_model(value["model"], what)
    state.rng = _stream_from_numbers(value["rng"], attributes["random_state"], refuse)
    state.history = [dict(record) for record in history]
    return attributes, state, metadata


def _stream_numbers(
    rng: np.random.RandomState | None, random_state: object
) -> str | tuple[str, bytes, int, int, float] | None:
    """A RandomState's position as plain values ("random_state" when it is that object)."""
    if rng is None:
        return None
    if rng is random_state:
        return "random_state"
    name, keys, position, has_gauss, cached_gaussian = rng.get_state(legacy=True)
    return (
        str(name),
        np.asarray(keys, "<u4").tobytes(),
        int(position),
        int(has_gauss),
        float(cached_gaussian),
    )


def _stream_from_numbers(
    saved: object, random_state: object, refuse: Callable[[str], ValueError]
) -> np.random.RandomState | None:
    if saved is None:
        return None
    if saved == "random_state":
        if not isinstance(random_state, np.random.RandomState):
            raise refuse("its training stream is its random_state, which is no RandomState")
        return random_state
    # The generator reads its key at the position unchecked: it must lie in [0, 624].
    if not (
        isinstance(saved, tuple)
        and len(saved) == 5
        and saved[0] == "MT19937"
        and isinstance(saved[1], bytes)
        and len(saved[1]) == 624 * 4
        and type(saved[2]) is int
        and 0 <= saved[2] <= 624
        and saved[3] in (0, 1)
        and type(saved[3]) is int
        and isinstance(saved[4], float)
    ):
        raise refuse("its training stream is not the state of a numpy RandomState")
    name, keys, position, has_gauss, cached_gaussian = saved
    rng = np.random.RandomState()
    try:
        rng.set_state(
            (
                name,
                np.frombuffer(keys, "<u4").astype(np.uint32),
                position,
                has_gauss,
                cached_gaussian,
            )
        )
    except (ValueError, TypeError, OverflowError) as err:
        raise refuse(f"its training stream is not valid ({err})") from None
    return rng
