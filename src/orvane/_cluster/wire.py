"""What arrives on a Dask worker, made fit for the native core."""

from __future__ import annotations

from typing import Any

import numpy as np
import scipy.sparse as sp

__all__ = ["aligned"]


def aligned(value: Any) -> Any:
    """``value`` with every array it holds aligned for its element type.

    Dask may hand a worker arrays that are views into a received message at
    any byte offset; the native core reads its inputs as typed elements and
    needs them aligned, so what arrives is copied where it is not.
    """
    if isinstance(value, np.ndarray):
        return value if value.flags.aligned else value.copy()
    if isinstance(value, sp.csr_matrix):
        return sp.csr_matrix(
            (aligned(value.data), aligned(value.indices), aligned(value.indptr)),
            shape=value.shape,
        )
    if isinstance(value, dict):
        return {key: aligned(item) for key, item in value.items()}
    if isinstance(value, tuple):
        return tuple(aligned(item) for item in value)
    return value
