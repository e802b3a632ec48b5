"""Writing files so that a failure never costs the previous version.

:func:`atomic_write` writes into a temporary file beside the destination,
flushes it to disk and only then puts it in the destination's place with
``os.replace``; killed midway or out of disk space, the destination still
holds its previous content and the temporary file is removed (on any error
that Python sees).  :func:`check_writable` tells beforehand whether a file can
be written there at all.

A process killed while it writes cannot remove its temporary file
(``.<name>.<12 hex digits>.tmp``).  The writer holds an exclusive lock on
that file for as long as it writes (``flock``, which the system releases
when the process ends, however it ends), so the next write to the same
destination removes the temporaries of that destination nobody holds: those
of killed writers, never that of a writer still at work.  Where there is no
``flock`` (Windows), only temporaries untouched for a day are removed.
"""

from __future__ import annotations

import contextlib
import os
import re
import secrets
import stat
import time
from typing import TYPE_CHECKING

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None  # type: ignore[assignment]

if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import BinaryIO

    from orvane._core.hints import PathLike

__all__ = ["atomic_write", "check_writable"]


# Temporaries untouched for this long are taken as left over where no lock
# tells (no flock on this system).
STALE_SECONDS = 24 * 3600


def _temporary_pattern(name: str) -> re.Pattern[str]:
    """The names of the temporaries :func:`_create_beside` makes for ``name``."""
    return re.compile(rf"\.{re.escape(name)}\.[0-9a-f]{{12}}\.tmp")


def _same_file(fd: int, path: str) -> bool:
    """Whether ``path`` is (still) the file open as ``fd``."""
    try:
        there, here = os.stat(path, follow_symlinks=False), os.fstat(fd)
    except OSError:
        return False
    return (there.st_dev, there.st_ino) == (here.st_dev, here.st_ino)


def _remove_stale(folder: str, name: str) -> None:
    """Remove the temporaries of destination ``name`` in ``folder`` that no writer holds."""
    pattern = _temporary_pattern(name)
    try:
        entries = [entry for entry in os.scandir(folder) if pattern.fullmatch(entry.name)]
    except OSError:
        return
    for entry in entries:
        with contextlib.suppress(OSError):
            if not entry.is_file(follow_symlinks=False):
                continue
            if fcntl is None:
                if time.time() - entry.stat(follow_symlinks=False).st_mtime > STALE_SECONDS:
                    os.unlink(entry.path)
                continue
            fd = os.open(entry.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # held: a writer at work
                if _same_file(fd, entry.path):
                    os.unlink(entry.path)
            finally:
                os.close(fd)


def _create_beside(path: str) -> tuple[int, str]:
    """Create a new, empty, uniquely named file in the folder of ``path``, locked.

    Returns ``(fd, temporary path)``; the lock goes with ``fd``.  The file
    gets the permissions that the process's umask gives a new file (or those
    of the file it will replace).
    """
    folder, name = os.path.split(os.path.abspath(path))
    while True:
        temporary = os.path.join(folder, f".{name}.{secrets.token_hex(6)}.tmp")
        try:
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        if fcntl is None:
            return fd, temporary
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
        except OSError:  # a file system without locks
            return fd, temporary
        # Another writer may have taken the new file for a stale one (it was
        # unlocked for an instant) and removed it: then start again.
        if _same_file(fd, temporary):
            return fd, temporary
        os.close(fd)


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
    _remove_stale(*os.path.split(os.path.abspath(path)))
    fd, temporary = _create_beside(path)
    try:
        held = os.dup(fd)  # keeps the lock until the file has taken its place
    except OSError:
        os.close(fd)
        os.unlink(temporary)
        raise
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
    finally:
        os.close(held)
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
