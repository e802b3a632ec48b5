"""Files left behind and shared: temporaries of killed saves and downloads,
concurrent fetches into one cache, a cache edited by hand, slow servers,
archives with clashing or over-long names, and mirror archives of two
folders."""

import io
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings
import zipfile

import pytest

from orvane import Velbrik
from orvane._ingest.download import ArchiveError, fetch_archive
from orvane._io.files import atomic_write
from orvane.datasets import fetch_movielens, load_lastfm, load_movielens
from tests.api.test_fetch import RATINGS, archive, left_in, movielens_archive, server, sha256
from tests.support import CHECKOUT, needs, planted

__all__ = ["server"]  # the fixture, used by name

POSIX = pytest.mark.skipif(not hasattr(os, "fork"), reason="kills a writer with SIGKILL")


def start_children(count, code, *args):
    """Child Pythons that run ``code`` and have said "ready" on their standard output."""
    env = {**os.environ, "PYTHONPATH": str(CHECKOUT)}
    children = [
        subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        for _ in range(count)
    ]
    for child in children:
        line = child.stdout.readline()
        if line.strip() != "ready":
            for other in children:
                other.kill()
            raise AssertionError(f"a child did not start: {line}{child.communicate()[1]}")
    return children


def start_child(code, *args):
    return start_children(1, code, *args)[0]


def kill(child):
    child.send_signal(signal.SIGKILL)
    child.wait(10)
    child.stdout.close()
    child.stderr.close()


# A child that writes a file to argv[1] as a save does, and stops half-way.
STUCK_SAVE = """
    import sys, time
    from orvane._io.files import atomic_write

    with atomic_write(sys.argv[1]) as fh:
        fh.write(b"half a model")
        fh.flush()
        print("ready", flush=True)
        time.sleep(60)
"""


def temporaries(folder, name):
    return sorted(f for f in os.listdir(folder) if f.startswith(f".{name}.") and f.endswith(".tmp"))


@POSIX
@needs("fit_bpr")
def test_a_save_removes_what_killed_saves_left_but_not_a_live_writers_file(tmp_path):
    path = tmp_path / "model.npz"
    model = Velbrik(n_components=4, loss="bpr", random_state=0).fit(planted(), epochs=1)
    model.save(path)
    killed = start_children(2, STUCK_SAVE, path)
    for child in killed:
        kill(child)
    stale = temporaries(tmp_path, "model.npz")
    assert len(stale) == 2
    live = start_child(STUCK_SAVE, path)
    try:
        [writing] = sorted(set(temporaries(tmp_path, "model.npz")) - set(stale))
        # Not ours to touch: other destinations' temporaries, names of another
        # pattern, a folder of the pattern.
        others = [".other.npz.0123456789ab.tmp", ".model.npz.xyz.tmp", ".model.npz.tmp"]
        for name in others:
            (tmp_path / name).write_bytes(b"x")
        (tmp_path / ".model.npz.0123456789ab.tmp").mkdir()
        model.save(path)
        assert temporaries(tmp_path, "model.npz") == sorted(
            [writing, ".model.npz.0123456789ab.tmp", ".model.npz.xyz.tmp", ".model.npz.tmp"]
        )
        assert all((tmp_path / name).exists() for name in others)
        assert Velbrik.load(path).fitted
    finally:
        kill(live)
    with atomic_write(path) as fh:  # the next write finds the live one's file stale
        fh.write(b"x")
    assert writing not in temporaries(tmp_path, "model.npz")


def test_a_writer_keeps_its_lock_until_its_file_is_in_place(tmp_path, monkeypatch):
    """A cleaner that runs between the writer closing its file and the rename
    must not take the file for a stale one."""
    path = tmp_path / "out.bin"
    real_replace, cleaned = os.replace, []

    def replace_after_a_cleaner(source, destination):
        if not cleaned:
            cleaned.append(source)
            with atomic_write(path) as fh:  # another writer of the same destination
                fh.write(b"other")
        return real_replace(source, destination)

    monkeypatch.setattr(os, "replace", replace_after_a_cleaner)
    with atomic_write(path) as fh:
        fh.write(b"mine")
    assert path.read_bytes() == b"mine"
    assert temporaries(tmp_path, "out.bin") == []


# -- fetching into a shared cache --------------------------------------------------


def test_concurrent_fetches_into_one_cache_all_succeed(server, tmp_path):
    data = movielens_archive()
    server.files["/ml.zip"] = data
    outcomes = []
    barrier = threading.Barrier(8)

    def fetch():
        barrier.wait(10)
        for _ in range(3):
            try:
                got = fetch_movielens(
                    data_home=tmp_path, url=server.url("/ml.zip"), sha256=sha256(data)
                )
                outcomes.append(got.interactions.nnz)
            except Exception as err:  # counted and shown
                outcomes.append(repr(err))

    threads = [threading.Thread(target=fetch) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert outcomes == [3] * 24
    assert server.requests == 1  # they took turns: one download
    assert left_in(tmp_path) == ["ml-100k"]


# A child that fetches from the URL argv[1] into argv[2] and is killed while the
# server holds the download back.
STUCK_FETCH = """
    import sys
    from orvane._ingest.download import fetch_archive

    print("ready", flush=True)
    fetch_archive(sys.argv[1], "0" * 64, "ml", sys.argv[2], timeout=30)
"""


@POSIX
def test_leftovers_of_a_killed_download_are_removed_by_the_next_fetch(server, tmp_path):
    data = movielens_archive()
    server.files["/ml.zip"] = data
    started = threading.Event()
    release = threading.Event()
    server.files["/slow.zip"] = (1000, b"")

    original = server.httpd.RequestHandlerClass.do_GET

    def do_get(handler):
        if handler.path == "/slow.zip":
            handler.send_response(200)
            handler.send_header("Content-Length", "1000")
            handler.end_headers()
            handler.wfile.write(b"PK")
            handler.wfile.flush()
            started.set()
            release.wait(20)
            return
        original(handler)

    server.httpd.RequestHandlerClass.do_GET = do_get
    child = start_child(STUCK_FETCH, server.url("/slow.zip"), tmp_path)
    try:
        assert started.wait(20)
        # The child has its temporary file and folder while it downloads.
        deadline = time.monotonic() + 10
        while len(left_in(tmp_path)) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
    finally:
        kill(child)
        release.set()
    leftovers = left_in(tmp_path)
    assert len(leftovers) == 2 and {name[:8] for name in leftovers} == {".downloa", ".orvane-"}
    mine = ["notes.txt", ".download-mine.part", ".orvane-notes"]  # not the library's names
    for name in mine:
        (tmp_path / name).write_text("keep")
    fetch_archive(server.url("/ml.zip"), sha256(data), "ml-100k", tmp_path)
    assert left_in(tmp_path) == sorted(["ml-100k", *mine])


def test_a_cached_folder_changed_by_hand_is_fetched_again(server, tmp_path):
    data = movielens_archive()
    server.files["/ml.zip"] = data
    url, digest = server.url("/ml.zip"), sha256(data)
    first = fetch_movielens(data_home=tmp_path, url=url, sha256=digest)
    ratings = tmp_path / "ml-100k" / "ml-100k" / "u.data"
    for edit in (
        lambda: ratings.write_text(RATINGS.replace("\t3\t2", "\t5\t2")),  # same size
        lambda: ratings.unlink(),
        lambda: (ratings.parent / "u.item").write_text("1|x\n"),
    ):
        edit()
        again = fetch_movielens(data_home=tmp_path, url=url, sha256=digest)
        assert (again.interactions != first.interactions).nnz == 0
        assert ratings.read_text() == RATINGS and not (ratings.parent / "u.item").exists()
    assert server.requests == 4
    fetch_movielens(data_home=tmp_path, url=url, sha256=digest)
    assert server.requests == 4  # an untouched cache is not fetched again


def test_a_server_that_drips_is_given_up_at_the_deadline(server, tmp_path):
    def do_get(handler):
        handler.send_response(200)
        handler.send_header("Content-Length", "100000")
        handler.end_headers()
        for _ in range(400):
            try:
                handler.wfile.write(b"x")
                handler.wfile.flush()
            except OSError:
                return
            time.sleep(0.01)

    server.httpd.RequestHandlerClass.do_GET = do_get
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=r"not done after 0\.5 seconds"):
        fetch_archive(server.url("/a.zip"), "0" * 64, "ml", tmp_path, timeout=2, deadline=0.5)
    assert time.monotonic() - started < 3.5  # the server would drip for 4 s
    assert left_in(tmp_path) == []


def zipped(names):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # "Duplicate name": what the test wants
        for name in names:
            z.writestr(zipfile.ZipInfo(name), "1\t1\t5\t1\n")
    return out.getvalue()


@pytest.mark.parametrize(
    ("names", "message"),
    [
        (["ml/u.data", "ml/u.data"], "holds the member 'ml/u.data' twice"),
        (["ml/u.data", "ml//./u.data"], "twice"),
        (["ml", "ml/u.data"], "cannot be unpacked here"),
        (["ml/u.data", "ml/u.data/x"], "cannot be unpacked here"),
        (["ml/" + "x" * 300], "has a name longer than 255 bytes"),
        (["/".join(["d" * 200] * 30) + "/u.data"], "cannot be unpacked here"),
    ],
    ids=["twice", "twice, spelt otherwise", "file then folder", "folder in a file", "long", "deep"],
)
def test_clashing_or_over_long_member_names_are_archive_errors(server, tmp_path, names, message):
    data = zipped(names)
    server.files["/a.zip"] = data
    with pytest.raises(ArchiveError, match=message):
        fetch_archive(server.url("/a.zip"), sha256(data), "ml", tmp_path)
    assert left_in(tmp_path) == []


def test_a_mirror_archive_with_two_movielens_folders_is_refused(server, tmp_path):
    data = archive({"a/u.data": RATINGS, "b/u.data": "9\t9\t5\t1\n"})
    server.files["/m.zip"] = data
    with pytest.raises(ArchiveError, match=r"in 2 folders \('a', 'b'\).*not clear"):
        fetch_movielens(data_home=tmp_path, url=server.url("/m.zip"), sha256=sha256(data))


# -- loaders: ids of any digits -------------------------------------------------------

HUGE = "9" * 5000  # more digits than int() converts


def test_ids_that_are_not_plain_numbers_load_as_tokens_in_numeric_order(tmp_path):
    (tmp_path / "u.data").write_text(
        f"10\t\u00b2\t5\t0\n{HUGE}\t3\t4\t0\n9\t{HUGE}1\t5\t0\n\u00b2\t3\t5\t0\n"
    )
    (tmp_path / "u.user").write_text(f"10|\u00b2|M|x|0\n9|{HUGE}|F|y|0\n")
    data = load_movielens(tmp_path)
    assert data.users.ids.tolist() == ["9", "10", HUGE, "\u00b2"]
    assert data.items.ids.tolist() == ["3", HUGE + "1", "\u00b2"]
    ages = [name for name in data.user_feature_names if name.startswith("age:")]
    assert ages == ["age:56+"]  # the huge age; '\u00b2' is no age
    (tmp_path / "lastfm").mkdir()
    (tmp_path / "lastfm" / "user_artists.dat").write_text(
        f"userID\tartistID\tweight\n\u00b2\t7\t3\n{HUGE}\t7\t1\n2\t{HUGE}\t1\n"
    )
    plays = load_lastfm(tmp_path / "lastfm")
    assert plays.users.ids.tolist() == ["2", HUGE, "\u00b2"]


@pytest.mark.parametrize("number", ["\u00b2", HUGE])
def test_a_genre_number_that_is_no_plain_number_names_file_and_line(tmp_path, number):
    (tmp_path / "u.data").write_text("1\t1\t5\t0\n")
    (tmp_path / "u.genre").write_text(f"Action|0\nDrama|{number}\n")
    with pytest.raises(ValueError, match=r"u\.genre line 2: the genre number .* is not a number"):
        load_movielens(tmp_path)
