"""The model file of :class:`orvane.Velbrik`: writing it whole, reading it as untrusted.

A model file is a NumPy ``.npz`` archive of plain arrays: ``format``, the
hyperparameters under ``param/``, the state arrays and scales under
``state/``, the feature matrices of the last fit under ``features/`` and the
user's metadata under ``meta/``.  Nothing in it is pickled.
"""

from __future__ import annotations

import numbers
import os
from collections.abc import Mapping

import numpy as np

from orvane._checks import csr_from_arrays
from orvane._files import atomic_write
from orvane._npz import InvalidArchive, NpzReader
from orvane._params import HYPERPARAMETERS, check_hyperparameters
from orvane._state import STATE_ARRAYS, FittedState
from orvane.models.velbrik.CLproximity._native_warp import SCALE_FOLD_THRESHOLD

__all__ = ["read_model", "write_model"]

FILE_FORMAT = 1


def state_problem(name, array, schedule):
    """What is wrong with a state array that no trained model can hold, or None."""
    if not np.isfinite(array).all():
        return f"{name} holds NaN or infinite values"
    if "_acc" in name and array.size:
        # Sums and averages of squares: adagrad's sums start at 1, the rest at 0.
        if schedule == "adagrad" and "grad_acc" in name and array.min() < 1.0:
            return f"{name} holds values below 1, which adagrad never leaves"
        if array.min() < 0.0:
            return f"{name} holds negative values; it accumulates squares"
    return None


def write_model(path, params, state, metadata):
    """Write a model file atomically; refuse first what :func:`read_model` would refuse.

    ``params`` must have been checked and ``state`` must fit them.
    """
    for name in STATE_ARRAYS:
        problem = state_problem(name, state.arrays[name], params["learning_schedule"])
        if problem:
            raise ValueError(f"cannot save this model: {problem}")
    if not isinstance(metadata, Mapping) or not all(isinstance(key, str) for key in metadata):
        raise TypeError("metadata must be a dict with str keys to be saved")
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
    for key, value in metadata.items():
        array = np.asarray(value)
        if array.dtype.kind not in "biufUS":
            raise TypeError(
                f"metadata[{key!r}] must be numbers or strings to be saved, got dtype {array.dtype}"
            )
        contents[f"meta/{key}"] = array
    with atomic_write(path) as fh:
        np.savez(fh, **contents)


def read_model(path):
    """``(params, state, metadata)`` of a model file, every member checked before use.

    A file that no trained model can have written raises ValueError
    "<path> is not a valid orvane model file: <what>".
    """
    try:
        with NpzReader(path) as archive:
            return _from_archive(archive)
    except InvalidArchive as err:
        raise ValueError(f"{os.fspath(path)} is not a valid orvane model file: {err}") from None


def _from_archive(archive):
    def scalar(key, kinds):
        return archive.array(key, kinds, shape=()).item()

    if "format" not in archive:
        raise InvalidArchive("it has no format entry (is it an orvane model file?)")
    version = scalar("format", "iu")
    if version != FILE_FORMAT:
        raise InvalidArchive(
            f"it has format {version}; this version of orvane reads format {FILE_FORMAT}"
        )
    params = {name: scalar(f"param/{name}", kinds) for name, kinds in HYPERPARAMETERS.items()}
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
    for name in STATE_ARRAYS:
        rows = features[name.split("_", 1)[0]].shape[1]
        shape = (rows, d) if "feature_" in name and "bias" not in name else (rows,)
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
    metadata = {key[len("meta/") :]: archive.array(key, "biufUS") for key in archive.keys("meta/")}
    return params, state, metadata


def _saved_features(archive, side):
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
