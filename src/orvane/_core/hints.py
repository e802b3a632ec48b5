"""Names for the types the package's signatures use."""

from __future__ import annotations

import os
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["Array", "ArrayLike", "FloatArray", "IntArray", "PathLike", "RandomStateLike", "Sparse"]

# Any NumPy array, and those of the element types the package hands back.
Array = NDArray[Any]
FloatArray = NDArray[np.float32]
IntArray = NDArray[np.int64]
# A SciPy sparse matrix or array (SciPy publishes no types).
Sparse = Any
# A file path.
PathLike = str | os.PathLike[str]
# What a random_state may be.
RandomStateLike = int | np.integer[Any] | np.random.RandomState | np.random.Generator | None
