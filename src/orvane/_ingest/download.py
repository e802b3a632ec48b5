"""Downloading data archives into a cache, checked before anything is kept.

:func:`fetch_archive` downloads a zip archive (HTTP or HTTPS) into a
temporary file in the cache folder, refuses it unless its SHA-256 is the one
expected, unpacks it into a temporary folder with every member checked (no
absolute paths, no ``..``, no links, limits on the members' count and the
bytes they unpack to, counted as they are written) and only then renames
that folder into place.  Whatever fails, or interrupts it, the temporary
file and folder are removed: the cache holds a complete archive or nothing.
Beside the unpacked members the folder keeps the archive's SHA-256 and the
size and SHA-256 of every member; a later call checks the folder against
them (a few milliseconds for MovieLens 100K) and downloads nothing, or,
when a file was changed, removed or added, downloads the archive again.

Fetches into one cache take turns: each holds an exclusive lock on the
cache folder (``flock``) while it checks, downloads and installs, so that
concurrent fetches of the same archive download it once and all succeed.
A process killed while it downloads cannot remove its temporary file and
folder (``.download-*.part``, ``.orvane-*``); the next fetch, holding the
lock, removes those of the library's own names.  Where there is no
``flock`` (Windows), fetches do not wait for each other (one that finds the
folder installed meanwhile keeps it) and only leftovers untouched for a day
are removed.
"""

from __future__ import annotations

import contextlib
import errno
import hashlib
import http.client
import json
import os
import re
import shutil
import stat
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import zipfile
from collections.abc import Iterator
from pathlib import Path

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None  # type: ignore[assignment]

__all__ = ["ArchiveError", "fetch_archive", "resolve_data_home"]

CHUNK = 1 << 16
# Beside the unpacked members: the SHA-256 of the archive they came from, and
# the size and SHA-256 of every member (JSON).
MARKER = ".orvane-sha256"
# The temporary file and folders of a fetch, in the cache folder.
LEFTOVER = re.compile(r"\.download-[a-z0-9_]{8}\.part|\.orvane-[a-z0-9_]{8}")
# Where no lock tells whether a fetch is at work: leftovers untouched this long.
STALE_SECONDS = 24 * 3600
# The longest name of a file or folder most file systems take, in bytes.
MAX_NAME = 255


class ArchiveError(ValueError):
    """A download that is refused: wrong checksum, too large, unsafe member."""


def resolve_data_home(data_home: str | os.PathLike[str] | None = None) -> Path:
    """The cache folder: ``data_home``, else ``$ORVANE_DATA``, else the user's cache.

    The user's cache is ``$XDG_CACHE_HOME/orvane``, or ``~/.cache/orvane``.
    """
    if data_home is not None:
        return Path(data_home).expanduser()
    if os.environ.get("ORVANE_DATA"):
        return Path(os.environ["ORVANE_DATA"]).expanduser()
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(cache) / "orvane"


def fetch_archive(
    url: str,
    sha256: str,
    name: str,
    data_home: str | os.PathLike[str] | None = None,
    *,
    max_download: int = 1 << 28,
    max_unpacked: int = 1 << 30,
    max_members: int = 10_000,
    timeout: float = 60.0,
    deadline: float = 1800.0,
) -> Path:
    """The folder ``name`` of the cache holding the unpacked archive at ``url``.

    Downloaded, checked and unpacked on the first call (see the module's
    documentation); read from the cache afterwards, as long as it came from
    an archive with this ``sha256``.

    Parameters
    ----------
    url : str
        An ``http://`` or ``https://`` URL of a zip archive.
    sha256 : str
        The SHA-256 of the archive, in hex; any other content is refused
        with :class:`ArchiveError`.
    name : str
        The folder in the cache (a plain name).
    data_home : path, optional
        The cache (see :func:`resolve_data_home`).
    max_download, max_unpacked : int
        Most bytes downloaded, and unpacked in all; more is refused.
    max_members : int
        Most members of the archive.
    timeout : float
        Seconds to wait for the server at each step.
    deadline : float
        Seconds the download may take in all: a server that sends too
        slowly is given up (checked as data arrive, so within ``timeout``
        of it), with TimeoutError.
    """
    digest = sha256.strip().lower()
    if len(digest) != 64 or any(c not in "0123456789abcdef" for c in digest):
        raise ValueError(f"sha256 must be 64 hex digits, got {sha256!r}")
    scheme = urllib.parse.urlsplit(url).scheme
    if scheme not in ("http", "https"):
        raise ValueError(f"url must be an http:// or https:// URL, got {url!r}")
    if not name or name in (".", "..") or os.sep in name or (os.altsep and os.altsep in name):
        raise ValueError(f"name must be a plain folder name, got {name!r}")
    root = resolve_data_home(data_home)
    target = root / name
    if _cached(target, digest):
        with _locked(root, wait=False) as alone:
            if alone:  # no other fetch at work: what is left over is stale
                _remove_leftovers(root, alone)
        return target
    root.mkdir(parents=True, exist_ok=True)
    with _locked(root, wait=True) as alone:
        _remove_leftovers(root, alone)
        if _cached(target, digest):  # another fetch installed it meanwhile
            return target
        with _temporary_file(root) as archive_path, _temporary_folder(root) as staging:
            _download(url, archive_path, digest, max_download, timeout, deadline)
            _unpack(archive_path, staging, max_unpacked, max_members)
            (staging / MARKER).write_text(json.dumps(_manifest(staging, digest)))
            _install(staging, target, digest)
    return target


def _hash_file(path: Path) -> str:
    hasher = hashlib.sha256()
    with open(path, "rb") as fh:
        while chunk := fh.read(1 << 20):
            hasher.update(chunk)
    return hasher.hexdigest()


def _files(folder: Path) -> dict[str, Path]:
    """The files under ``folder`` by their path relative to it (with "/"), the marker left out."""
    return {
        path.relative_to(folder).as_posix(): path
        for path in sorted(folder.rglob("*"))
        if not path.is_dir() and path != folder / MARKER
    }


def _manifest(folder: Path, digest: str) -> dict[str, object]:
    """What the marker of ``folder`` holds: the archive's SHA-256, each file's size and SHA-256."""
    return {
        "sha256": digest,
        "files": {
            name: [path.stat().st_size, _hash_file(path)] for name, path in _files(folder).items()
        },
    }


def _cached(target: Path, digest: str) -> bool:
    """Whether ``target`` holds, unchanged, what the archive of SHA-256 ``digest`` unpacked to."""
    try:
        marker = json.loads((target / MARKER).read_text())
        if not isinstance(marker, dict) or marker.get("sha256") != digest:
            return False
        listed, present = marker["files"], _files(target)
        if not isinstance(listed, dict) or set(listed) != set(present):
            return False
        for name, path in present.items():
            size, sha = listed[name]
            if path.stat().st_size != size or _hash_file(path) != sha:
                return False
    except (OSError, ValueError, KeyError, TypeError):  # missing, or not what was written
        return False
    return True


@contextlib.contextmanager
def _locked(root: Path, wait: bool) -> Iterator[bool]:
    """Hold the lock of the cache folder for the block; yields whether it is held.

    ``wait=False`` does not wait for another fetch: the block then runs
    without the lock.  Where the folder cannot be locked (no ``flock``, a
    file system without locks) it runs without it too.
    """
    if fcntl is None:
        yield False
        return
    try:
        fd = os.open(root, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        yield False
        return
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
            held = True
        except OSError:  # held by another fetch (not waiting), or no locks here
            held = False
        yield held
    finally:
        os.close(fd)


def _remove_leftovers(root: Path, alone: bool) -> None:
    """Remove the temporary files and folders fetches left in ``root`` (killed ones).

    ``alone``: this process holds the lock, so every leftover is stale;
    otherwise only those untouched for :data:`STALE_SECONDS` are.
    """
    try:
        entries = list(os.scandir(root))
    except OSError:
        return
    for entry in entries:
        if not LEFTOVER.fullmatch(entry.name):
            continue
        with contextlib.suppress(OSError):
            info = entry.stat(follow_symlinks=False)
            if not alone and time.time() - info.st_mtime <= STALE_SECONDS:
                continue
            if entry.name.endswith(".part") and stat.S_ISREG(info.st_mode):
                os.unlink(entry.path)
            elif not entry.name.endswith(".part") and stat.S_ISDIR(info.st_mode):
                shutil.rmtree(entry.path, ignore_errors=True)


@contextlib.contextmanager
def _temporary_file(root: Path) -> Iterator[Path]:
    fd, path = tempfile.mkstemp(dir=root, prefix=".download-", suffix=".part")
    os.close(fd)
    try:
        yield Path(path)
    finally:
        with contextlib.suppress(OSError):
            os.unlink(path)


@contextlib.contextmanager
def _temporary_folder(root: Path) -> Iterator[Path]:
    path = Path(tempfile.mkdtemp(dir=root, prefix=".orvane-"))
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)  # gone once installed


def _download(
    url: str, path: Path, digest: str, max_download: int, timeout: float, deadline: float
) -> None:
    hasher = hashlib.sha256()
    size = 0
    give_up = time.monotonic() + deadline
    request = urllib.request.Request(url, headers={"User-Agent": "orvane"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response, open(path, "wb") as out:
            announced = response.headers.get("Content-Length")
            if announced is not None and announced.isdigit() and int(announced) > max_download:
                raise ArchiveError(
                    f"{url} is {int(announced)} bytes, more than the {max_download} expected"
                )
            # read1: at most one wait for the server per chunk, so that the
            # deadline is checked however slowly the data come.
            while chunk := response.read1(CHUNK):
                if time.monotonic() > give_up:
                    raise TimeoutError(
                        f"cannot download {url}: not done after {deadline:g} seconds "
                        f"({size} bytes received); try again later or from a mirror"
                    )
                size += len(chunk)
                if size > max_download:
                    raise ArchiveError(f"{url} sends more than the {max_download} bytes expected")
                hasher.update(chunk)
                out.write(chunk)
            if announced is not None and announced.isdigit() and size != int(announced):
                raise OSError(
                    f"cannot download {url}: the connection closed after {size} of {announced} bytes"
                )
    except (urllib.error.URLError, http.client.HTTPException) as err:
        reason = getattr(err, "reason", None) or f"{type(err).__name__} {err}".strip()
        raise OSError(f"cannot download {url}: {reason}") from None
    if hasher.hexdigest() != digest:
        raise ArchiveError(
            f"the download from {url} has SHA-256 {hasher.hexdigest()}, not the expected "
            f"{digest}: refused (a changed or damaged file; nothing was kept)"
        )


def _unpack(archive_path: Path, staging: Path, max_unpacked: int, max_members: int) -> None:
    try:
        archive = zipfile.ZipFile(archive_path)
    except zipfile.BadZipFile as err:
        raise ArchiveError(f"the download is not a zip archive ({err})") from None
    with archive:
        members = archive.infolist()
        if len(members) > max_members:
            raise ArchiveError(f"the archive has {len(members)} members, more than {max_members}")
        written, seen = 0, set()
        for info in members:
            destination = _member_path(staging, info)
            if not info.is_dir():
                if destination in seen:
                    raise ArchiveError(
                        f"the archive holds the member {info.filename!r} twice; refused"
                    )
                seen.add(destination)
            try:
                if info.is_dir():
                    destination.mkdir(parents=True, exist_ok=True)
                    continue
                destination.parent.mkdir(parents=True, exist_ok=True)
                # Counted as written: a member's header may understate what it unpacks to.
                with archive.open(info) as source, open(destination, "xb") as out:
                    while chunk := source.read(CHUNK):
                        written += len(chunk)
                        if written > max_unpacked:
                            raise ArchiveError(
                                f"the archive unpacks to more than {max_unpacked} bytes; refused"
                            )
                        out.write(chunk)
            except OSError as err:
                # Names that clash (a file and a folder, or names equal but for
                # case on this file system) or that are too long for it.
                if err.errno not in (errno.EEXIST, errno.ENOTDIR, errno.EISDIR, errno.ENAMETOOLONG):
                    raise
                raise ArchiveError(
                    f"the archive member {info.filename!r} cannot be unpacked here "
                    f"({err.strerror}); refused"
                ) from None


def _member_path(staging: Path, info: zipfile.ZipInfo) -> Path:
    name = info.filename
    parts = name.replace("\\", "/").split("/")
    if (
        name.startswith(("/", "\\"))
        or (len(name) > 1 and name[1] == ":")
        or any(part == ".." for part in parts)
    ):
        raise ArchiveError(f"the archive member {name!r} points outside the folder; refused")
    if stat.S_ISLNK(info.external_attr >> 16):
        raise ArchiveError(f"the archive member {name!r} is a link; refused")
    if info.flag_bits & 0x1:
        raise ArchiveError(f"the archive member {name!r} is encrypted; refused")
    kept = [part for part in parts if part not in ("", ".")]
    if not kept or kept == [MARKER]:
        raise ArchiveError(f"the archive member {name!r} has no usable name; refused")
    if any(len(os.fsencode(part)) > MAX_NAME for part in kept):
        raise ArchiveError(
            f"the archive member {name[:80]!r}... has a name longer than {MAX_NAME} bytes; refused"
        )
    return staging.joinpath(*kept)


def _install(staging: Path, target: Path, digest: str) -> None:
    """Put the unpacked folder at ``target`` (by a rename), replacing an older one."""
    if _cached(target, digest):
        return  # another fetch installed the same archive meanwhile: keep it
    with _temporary_folder(target.parent) as old:
        if target.exists():
            os.replace(target, old / target.name)
        try:
            os.replace(staging, target)
        except OSError:
            if _cached(target, digest):
                return  # another process installed the same archive meanwhile
            if (old / target.name).exists() and not target.exists():
                os.replace(old / target.name, target)  # keep what was there
            raise
