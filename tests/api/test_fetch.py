"""Downloading MovieLens into the cache, against a server on the loopback
address that serves archives made in the test: checksum, cache, safe
unpacking, and nothing left behind when a download is refused."""

import hashlib
import http.server
import io
import os
import threading
import zipfile

import pytest

from orvane._ingest import download as _download
from orvane._ingest.download import ArchiveError, fetch_archive, resolve_data_home
from orvane.datasets import fetch_movielens

RATINGS = "1\t10\t5\t1\n1\t20\t3\t2\n2\t20\t4\t3\n3\t30\t4\t4\n"


def archive(members):
    """A zip archive of ``members`` (name: text or ZipInfo/data pairs), as bytes."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return out.getvalue()


def movielens_archive(ratings=RATINGS):
    return archive({"ml-100k/": "", "ml-100k/u.data": ratings})


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Server:
    """Files served over HTTP from 127.0.0.1, with a count of the requests."""

    def __init__(self):
        self.files = {}
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests += 1
                body = server.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                length, body = body if isinstance(body, tuple) else (len(body), body)
                self.send_response(200)
                self.send_header("Content-Length", str(length))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(
            target=self.httpd.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True
        )
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


@pytest.fixture
def server():
    s = Server()
    yield s
    s.close()


def left_in(folder):
    return sorted(os.listdir(folder)) if folder.exists() else []


def test_fetch_downloads_checks_caches_and_loads(server, tmp_path):
    data = movielens_archive()
    server.files["/ml.zip"] = data
    cache = tmp_path / "cache"
    first = fetch_movielens(data_home=cache, url=server.url("/ml.zip"), sha256=sha256(data))
    assert first.shape == (3, 3) and first.interactions.nnz == 3  # ratings >= 4
    assert first.users.ids.tolist() == ["1", "2", "3"]
    assert left_in(cache) == ["ml-100k"]  # no temporary file or folder left
    # The second call reads the cache, even with the server gone.
    server.files.clear()
    again = fetch_movielens(data_home=cache, url=server.url("/ml.zip"), sha256=sha256(data))
    assert server.requests == 1
    assert (again.interactions != first.interactions).nnz == 0


def test_a_cached_copy_of_another_archive_is_replaced(server, tmp_path):
    old, new = movielens_archive(), movielens_archive(RATINGS + "4\t40\t5\t5\n")
    server.files["/old.zip"], server.files["/new.zip"] = old, new
    fetch_movielens(data_home=tmp_path, url=server.url("/old.zip"), sha256=sha256(old))
    data = fetch_movielens(data_home=tmp_path, url=server.url("/new.zip"), sha256=sha256(new))
    assert data.shape == (4, 4) and server.requests == 2
    assert left_in(tmp_path) == ["ml-100k"]


def test_the_cache_folder_follows_the_environment(monkeypatch, tmp_path):
    monkeypatch.delenv("ORVANE_DATA", raising=False)
    monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert resolve_data_home() == tmp_path / "home" / ".cache" / "orvane"
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    assert resolve_data_home() == tmp_path / "xdg" / "orvane"
    monkeypatch.setenv("ORVANE_DATA", str(tmp_path / "data"))
    assert resolve_data_home() == tmp_path / "data"
    assert resolve_data_home(tmp_path / "given") == tmp_path / "given"


def test_fetch_uses_orvane_data(server, monkeypatch, tmp_path):
    data = movielens_archive()
    server.files["/ml.zip"] = data
    monkeypatch.setenv("ORVANE_DATA", str(tmp_path / "env"))
    fetch_movielens(url=server.url("/ml.zip"), sha256=sha256(data))
    assert left_in(tmp_path / "env") == ["ml-100k"]


def test_a_download_with_another_checksum_is_refused(server, tmp_path):
    server.files["/ml.zip"] = movielens_archive()
    expected = sha256(b"the archive that was published")
    with pytest.raises(ArchiveError, match=f"not the expected {expected}: refused"):
        fetch_movielens(data_home=tmp_path, url=server.url("/ml.zip"), sha256=expected)
    assert left_in(tmp_path) == []


LINK = zipfile.ZipInfo("ml-100k/u.data")
LINK.external_attr = (0o120777) << 16


@pytest.mark.parametrize(
    "members, limits, message",
    [
        ({"ml-100k/u.data": RATINGS, "../evil": "x"}, {}, "'../evil' points outside"),
        ({"ml-100k/../../evil": "x"}, {}, "points outside the folder"),
        ({"/tmp/evil": "x"}, {}, "'/tmp/evil' points outside"),
        ({LINK: "/etc/passwd"}, {}, "is a link; refused"),
        ({".orvane-sha256": "0" * 64}, {}, "has no usable name"),
        ({"big": "0" * 5000}, {"max_unpacked": 4000}, "unpacks to more than 4000 bytes"),
        ({f"f{n}": "" for n in range(11)}, {"max_members": 10}, "has 11 members, more than 10"),
        ({"ml-100k/u.data": RATINGS}, {"max_download": 100}, "is \\d+ bytes, more than the 100"),
    ],
    ids=[
        "parent",
        "nested parent",
        "absolute",
        "link",
        "marker",
        "unpacked size",
        "members",
        "download size",
    ],
)
def test_unsafe_archives_are_refused_and_nothing_is_kept(
    server, tmp_path, members, limits, message
):
    data = archive(members) if not isinstance(next(iter(members)), zipfile.ZipInfo) else None
    if data is None:
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as z:
            for info, text in members.items():
                z.writestr(info, text)
        data = out.getvalue()
    server.files["/a.zip"] = data
    cache = tmp_path / "deep" / "cache"
    with pytest.raises(ArchiveError, match=message):
        fetch_archive(server.url("/a.zip"), sha256(data), "ml", cache, **limits)
    assert left_in(cache) == [] and left_in(tmp_path) == ["deep"]
    assert not (tmp_path / "evil").exists()


@pytest.mark.parametrize(
    "files, message",
    [
        ({}, "cannot download .*: Not Found"),
        (
            {"/a.zip": (1000, b"short")},
            "cannot download .*: the connection closed after 5 of 1000 bytes",
        ),
    ],
    ids=["missing", "cut short"],
)
def test_failed_downloads_leave_nothing(server, tmp_path, files, message):
    server.files.update(files)
    with pytest.raises(OSError, match=message):
        fetch_archive(server.url("/a.zip"), "0" * 64, "ml", tmp_path)
    assert left_in(tmp_path) == []


def test_an_interrupted_unpacking_leaves_nothing(server, tmp_path, monkeypatch):
    data = movielens_archive()
    server.files["/ml.zip"] = data

    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(_download, "_unpack", interrupted)
    with pytest.raises(KeyboardInterrupt):
        fetch_archive(server.url("/ml.zip"), sha256(data), "ml", tmp_path)
    assert left_in(tmp_path) == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: fetch_movielens("1m"), "variant must be one of '100k'"),
        (lambda: fetch_movielens(url="http://127.0.0.1/x.zip"), "give url and sha256 together"),
        (lambda: fetch_archive("file:///etc/passwd", "0" * 64, "x"), "http:// or https://"),
        (lambda: fetch_archive("http://127.0.0.1/", "abc", "x"), "sha256 must be 64 hex digits"),
        (lambda: fetch_archive("http://127.0.0.1/", "0" * 64, "../x"), "plain folder name"),
    ],
)
def test_wrong_arguments_are_refused_before_any_download(call, message):
    with pytest.raises(ValueError, match=message):
        call()
