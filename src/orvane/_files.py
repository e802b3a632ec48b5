"""Writing files so that a failure never costs the previous version.

:func:`atomic_write` writes into a temporary file beside the destination,
flushes it to disk and only then puts it in the destination's place with
``os.replace``; killed midway or out of disk space, the destination still
holds its previous content and the temporary file is removed (on any error
that Python sees).  :func:`check_writable` tells beforehand whether a file can
be written there at all.
"""

from __future__ import annotations

import contextlib
import os
import secrets
import stat
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import BinaryIO

    from orvane._typing import PathLike

__all__ = ["atomic_write", "check_writable"]


def _create_beside(path: str) -> tuple[int, str]:
    """Create a new, empty, uniquely named file in the folder of ``path``.

    Returns ``(fd, temporary path)``.  The file gets the permissions that the
    process's umask gives a new file (or those of the file it will replace).
    """
    folder, name = os.path.split(os.path.abspath(path))
    while True:
        temporary = os.path.join(folder, f".{name}.{secrets.token_hex(6)}.tmp")
        try:
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        return fd, temporary


@contextlib.contextmanager
def atomic_write(path: PathLike) -> Iterator[BinaryIO]:
    """A binary file object whose content becomes ``path`` when the block succeeds.

    >>> import os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "out.bin")
    >>> with atomic_write(path) as fh:
    ...     _ = fh.write(b"done")
    >>> open(path, "rb").read()
    b'done'
    """
    path = os.fspath(path)
    fd, temporary = _create_beside(path)
    try:
        with os.fdopen(fd, "wb") as fh:
            yield fh
            fh.flush()
            os.fsync(fh.fileno())
        with contextlib.suppress(OSError):  # keep the mode of the file replaced
            os.chmod(temporary, stat.S_IMODE(os.stat(path).st_mode))
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    # The new directory entry reaches the disk too (where folders can be synced).
    with contextlib.suppress(OSError):
        folder = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
        try:
            os.fsync(folder)
        finally:
            os.close(folder)


def check_writable(path: PathLike, what: str) -> None:
    """Raise ValueError, saying what to do, unless a file can be written at ``path``.

    ``what`` names the file in the message (for example ``"--save"``).  The
    check creates and removes a temporary file in the destination folder.
    """
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise ValueError(
            f"{what} {path}: the folder {folder} does not exist; create it or choose another path"
        )
    if os.path.isdir(path):
        raise ValueError(f"{what} {path} is a folder; give a file name")
    try:
        fd, temporary = _create_beside(path)
    except OSError as err:
        raise ValueError(
            f"{what} {path}: cannot write to {folder} ({err.strerror}); choose a "
            "folder you can write to"
        ) from None
    os.close(fd)
    os.unlink(temporary)
