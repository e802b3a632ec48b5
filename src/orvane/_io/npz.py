"""Reading arrays from an ``.npz`` archive that may come from anyone.

``numpy.load`` reads whatever a member's header announces: a small file can
announce (and, compressed, deliver) gigabytes.  :class:`NpzReader` reads
only the members asked for, checks each member's header (element type,
shape) against what the caller expects before reading any data, and reads no
more bytes than the archive stores: members must be stored uncompressed,
as ``numpy.savez`` writes them, so that memory never exceeds the file's
size.  Every problem is raised as :class:`InvalidArchive` with a short
description of what is wrong.
"""

from __future__ import annotations

import io
import os
import stat
import zipfile
from typing import TYPE_CHECKING

import numpy as np
import numpy.lib.format as npy

if TYPE_CHECKING:
    from typing import IO, Any

    from numpy.typing import NDArray

    from orvane._core.hints import Array, PathLike

__all__ = ["InvalidArchive", "NpzReader"]

# Largest header a member may have (numpy's own default limit).
MAX_HEADER = 10000
CHUNK = 1 << 24


class InvalidArchive(ValueError):
    """The archive, or one of its members, is not what was expected."""


class NpzReader:
    """The members of an ``.npz`` archive, read one by one on request.

    Parameters
    ----------
    source : str, path-like or bytes
        The archive: a file (a missing or unreadable one raises ``OSError``)
        or its content.

    Use as a context manager; :meth:`array` reads one member.
    """

    def __init__(self, source: PathLike | bytes) -> None:
        self._file: IO[bytes]
        if isinstance(source, bytes):
            self._file = io.BytesIO(source)
        else:
            # A device reads as endless zeros and a pipe blocks: neither is a
            # model file (a folder fails to open with its own error).
            mode = os.stat(os.fspath(source)).st_mode
            if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
                raise InvalidArchive("it is not a regular file (a device, a pipe or a socket)")
            self._file = open(os.fspath(source), "rb")  # noqa: SIM115 (closed by close())
        try:
            self._size = self._file.seek(0, os.SEEK_END)
            self._file.seek(0)
            if self._size == 0:
                raise InvalidArchive("the file is empty")
            self._zip = zipfile.ZipFile(self._file)
            self._members = {info.filename: info for info in self._zip.infolist()}
        except (
            zipfile.BadZipFile,
            zipfile.LargeZipFile,
            EOFError,
            ValueError,
            NotImplementedError,
        ) as err:
            self._file.close()
            if isinstance(err, InvalidArchive):
                raise
            raise InvalidArchive(
                f"it is not a NumPy .npz archive (truncated, damaged or another "
                f"kind of file: {err})"
            ) from None
        except BaseException:
            self._file.close()
            raise

    def __enter__(self) -> NpzReader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self._zip.close()
        self._file.close()

    def keys(self, prefix: str = "") -> list[str]:
        """Names (without ``.npy``) of the array members that start with ``prefix``."""
        return sorted(
            name[:-4] for name in self._members if name.startswith(prefix) and name.endswith(".npy")
        )

    def __contains__(self, key: object) -> bool:
        return f"{key}.npy" in self._members

    def array(
        self,
        key: str,
        kinds: str,
        shape: tuple[int, ...] | None = None,
        itemsize: int | None = None,
    ) -> Array:
        """Member ``key`` as a writable, C-contiguous array in native byte order.

        Parameters
        ----------
        key : str
            Member name without ``.npy``.
        kinds : str
            Accepted ``dtype.kind`` letters (for example ``"f"`` or ``"iu"``).
        shape : tuple, optional
            The exact shape expected.
        itemsize : int, optional
            The exact element size expected, in bytes.
        """
        info = self._members.get(f"{key}.npy")
        if info is None:
            raise InvalidArchive(f"it has no {key}")
        if info.compress_type != zipfile.ZIP_STORED:
            raise InvalidArchive(
                f"{key} is compressed; orvane model files store their arrays "
                "uncompressed (write the model again with Velbrik.save)"
            )
        if info.file_size > self._size:
            raise InvalidArchive(f"{key} claims {info.file_size} bytes, more than the file holds")
        try:
            with self._zip.open(info) as fh:
                dtype, member_shape, fortran = self._header(fh, key)
                if dtype.kind not in kinds or (itemsize is not None and dtype.itemsize != itemsize):
                    raise InvalidArchive(
                        f"{key} holds elements of type {dtype}, not the expected type"
                    )
                if shape is not None and tuple(member_shape) != tuple(shape):
                    raise InvalidArchive(
                        f"{key} has shape {tuple(member_shape)}, expected {tuple(shape)}"
                    )
                count = int(np.prod(member_shape, dtype=object))
                if count * dtype.itemsize > info.file_size:
                    raise InvalidArchive(f"{key} announces {count} elements, more than it stores")
                flat = np.empty(count, dtype)
                self._fill(fh, flat.view(np.uint8), key)
                if fh.read(1):
                    raise InvalidArchive(f"{key} stores more bytes than its header announces")
        except zipfile.BadZipFile as err:
            raise InvalidArchive(f"{key} is damaged ({err})") from None
        except (OSError, EOFError, ValueError) as err:
            if isinstance(err, InvalidArchive):
                raise
            raise InvalidArchive(f"{key} cannot be read ({err})") from None
        array = flat.reshape(member_shape, order="F" if fortran else "C")
        return np.ascontiguousarray(array, dtype=dtype.newbyteorder("="))

    @staticmethod
    def _header(fh: IO[bytes], key: str) -> tuple[np.dtype[Any], tuple[int, ...], bool]:
        try:
            version = npy.read_magic(fh)
            if version == (1, 0):
                shape, fortran, dtype = npy.read_array_header_1_0(fh, max_header_size=MAX_HEADER)
            elif version == (2, 0):
                shape, fortran, dtype = npy.read_array_header_2_0(fh, max_header_size=MAX_HEADER)
            else:
                raise InvalidArchive(
                    f"{key} has array format version {version}, which orvane does not write"
                )
        except InvalidArchive:
            raise
        except (ValueError, TypeError, SyntaxError, EOFError) as err:
            raise InvalidArchive(f"{key} has no valid array header ({err})") from None
        if dtype.hasobject or dtype.fields is not None or dtype.subdtype is not None:
            raise InvalidArchive(
                f"{key} holds elements of type {dtype}; orvane model files hold "
                "only numbers and strings"
            )
        return dtype, shape, fortran

    @staticmethod
    def _fill(fh: IO[bytes], out: NDArray[np.uint8], key: str) -> None:
        done = 0
        while done < len(out):
            chunk = fh.read(min(CHUNK, len(out) - done))
            if not chunk:
                raise InvalidArchive(f"{key} is truncated")
            out[done : done + len(chunk)] = np.frombuffer(chunk, np.uint8)
            done += len(chunk)
