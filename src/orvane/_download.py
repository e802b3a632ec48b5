"""Downloading data archives into a cache, checked before anything is kept.

:func:`fetch_archive` downloads a zip archive (HTTP or HTTPS) into a
temporary file in the cache folder, refuses it unless its SHA-256 is the one
expected, unpacks it into a temporary folder with every member checked (no
absolute paths, no ``..``, no links, limits on the members' count and the
bytes they unpack to, counted as they are written) and only then renames
that folder into place.  Whatever fails, or interrupts it, the temporary
file and folder are removed: the cache holds a complete archive or nothing.
A later call finds the folder (and the checksum it came from) and downloads
nothing.
"""

from __future__ import annotations

import contextlib
import hashlib
import http.client
import os
import shutil
import stat
import tempfile
import urllib.error
import urllib.parse
import urllib.request
import zipfile
from collections.abc import Iterator
from pathlib import Path

__all__ = ["ArchiveError", "fetch_archive", "resolve_data_home"]

CHUNK = 1 << 16
# Beside the unpacked members: the SHA-256 of the archive they came from.
MARKER = ".orvane-sha256"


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
        return target
    root.mkdir(parents=True, exist_ok=True)
    with _temporary_file(root) as archive_path, _temporary_folder(root) as staging:
        _download(url, archive_path, digest, max_download, timeout)
        _unpack(archive_path, staging, max_unpacked, max_members)
        (staging / MARKER).write_text(digest + "\n")
        _install(staging, target, digest)
    return target


def _cached(target: Path, digest: str) -> bool:
    try:
        return (target / MARKER).read_text().strip() == digest
    except OSError:
        return False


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


def _download(url: str, path: Path, digest: str, max_download: int, timeout: float) -> None:
    hasher = hashlib.sha256()
    size = 0
    request = urllib.request.Request(url, headers={"User-Agent": "orvane"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response, open(path, "wb") as out:
            announced = response.headers.get("Content-Length")
            if announced is not None and announced.isdigit() and int(announced) > max_download:
                raise ArchiveError(
                    f"{url} is {int(announced)} bytes, more than the {max_download} expected"
                )
            while chunk := response.read(CHUNK):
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
        written = 0
        for info in members:
            destination = _member_path(staging, info)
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
    return staging.joinpath(*kept)


def _install(staging: Path, target: Path, digest: str) -> None:
    """Put the unpacked folder at ``target`` (by a rename), replacing an older one."""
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
