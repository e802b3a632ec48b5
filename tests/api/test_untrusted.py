"""Inputs from outside: sparse matrices whose arrays do not describe a
matrix, and model files that no trained model wrote.  Each is refused with a
message before SciPy, NumPy or the native core reads it; the risky calls run
in a child process, so that a crash fails the test rather than the run."""

import pytest

from tests.support import run_python

# -- sparse structure -----------------------------------------------------------------

# Each builds a 12 x 10 matrix (the shape of the interactions) that is
# broken in one way; ``shape`` is the shape wanted at the entry point.
BROKEN = """
    import numpy as np, scipy.sparse as sp

    def good(shape):
        m = sp.random(*shape, density=0.4, format="csr", random_state=1, dtype=np.float32)
        m.data[:] = 1.0
        return m

    def decreasing(shape):
        m = good(shape)
        m.indptr[2], m.indptr[3] = m.indptr[3], m.indptr[2] - 1
        return m

    def column_out_of_range(shape):
        m = good(shape)
        m.indices[0] = 10**6
        return m

    def negative_column(shape):
        m = good(shape)
        m.indices[-1] = -3
        return m

    def short_pointers(shape):
        m = good(shape)
        m.indptr = m.indptr[:-2]
        return m

    def pointer_past_the_end(shape):
        m = good(shape)
        m.indptr[-1] += 1000
        return m

    def short_data(shape):
        m = good(shape)
        m.data = m.data[:-1]
        return m

    def coo_out_of_range(shape):
        m = good(shape).tocoo()
        m.row[0] = 10**6
        return m

    def csc_decreasing(shape):
        m = good(shape).tocsc()
        m.indptr[1] = m.indptr[-1]
        return m

    def lil_lengths(shape):
        m = good(shape).tolil()
        m.rows[0] = m.rows[0] + [0]
        return m

    BROKEN = [decreasing, column_out_of_range, negative_column, short_pointers,
              pointer_past_the_end, short_data, coo_out_of_range, csc_decreasing, lil_lengths]
"""

ENTRY_POINTS = {
    "fit": "Velbrik(n_components=2).fit(bad((12, 10)))",
    "sample_weight": "Velbrik(n_components=2).fit(x, sample_weight=bad((12, 10)))",
    "user_features": "Velbrik(n_components=2).fit(x, user_features=bad((12, 10)))",
    "item_features": "Velbrik(n_components=2).fit(x, item_features=bad((10, 12)))",
    "fit_partial": "fitted.fit_partial(bad((12, 10)))",
    "predict features": "fitted.predict(0, [1], item_features=bad((10, 10)))",
    "exclude": "fitted.recommend(range(12), exclude=bad((12, 10)))",
    "exclude, batch": "fitted.recommend_all(exclude=bad((12, 10)))",
    "predict_rank test": "fitted.predict_rank(bad((12, 10)))",
    "predict_rank train": "fitted.predict_rank(x, bad((12, 10)))",
    "auc_score": "auc_score(fitted, x, bad((12, 10)))",
    "representations": "fitted.user_representations(bad((12, 12)))",
    "split": "random_train_test_split(bad((12, 10)), 0.5)",
    "normalize_rows": "normalize_rows(bad((12, 10)))",
}


@pytest.mark.parametrize("call", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
def test_broken_sparse_structure_is_refused(call):
    run = run_python(
        BROKEN,
        f"""
        from orvane import Velbrik
        from orvane.data import normalize_rows, random_train_test_split
        from orvane.evaluation import auc_score
        x = good((12, 10))
        fitted = Velbrik(n_components=2, random_state=0).fit(x)
        for make in BROKEN:
            bad = make
            try:
                {call}
                print(make.__name__, "accepted")
            except ValueError as err:
                print(make.__name__, "refused:", err)
    """,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    lines = run.stdout.splitlines()
    assert len(lines) == 9, run.stdout
    for line in lines:
        assert "refused:" in line and "is not a well-formed sparse matrix" in line, line


def test_exclusion_rows_are_checked_where_they_are_read():
    # A CSR exclusion matrix is read only at the rows of the users asked
    # for: rows broken elsewhere are never read (nor refused), and a broken
    # row that is asked for is refused.
    run = run_python(
        BROKEN,
        """
        from orvane import Velbrik
        x = good((12, 10))
        fitted = Velbrik(n_components=2, random_state=0).fit(x)
        bad = good((12, 10))
        bad.indptr[6] = bad.indptr[5] - 1  # row 5 runs backwards
        bad.indices[bad.indptr[7]] = 10**6  # a column outside the catalogue in row 7
        same = [(fitted.recommend(users, exclude=bad)[0] == fitted.recommend(users, exclude=x)[0]).all()
                for users in ([0, 1, 11], [3, 4, 8])]
        print("unread rows:", all(same))
        for user in (5, 7):
            try:
                fitted.recommend([0, user], exclude=bad)
                print(user, "accepted")
            except ValueError as err:
                print(user, "refused:", err)
    """,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    lines = run.stdout.splitlines()
    assert lines[0] == "unread rows: True"
    assert [line.split(":")[0] for line in lines[1:]] == ["5 refused", "7 refused"]
    assert "exclude is not a well-formed sparse matrix: its row 5 spans entries" in lines[1]
    assert "it stores column index 1000000, outside 0..9" in lines[2]


# -- model files ----------------------------------------------------------------------


def saved_model(folder):
    """A small trained model, saved: the file the damaged copies start from."""
    import numpy as np
    import scipy.sparse as sp

    from orvane import Velbrik
    from tests.support import planted

    x = planted(n_users=12, n_items=10, per_user=3)
    users = sp.hstack([sp.identity(12, format="csr"), sp.csr_matrix(np.ones((12, 1)))]).tocsr()
    model = Velbrik(n_components=3, random_state=0).fit(x, user_features=users, epochs=2)
    model.metadata = {"names": np.array(["a", "b"])}
    path = folder / "good.npz"
    model.save(path)
    return path


def members(path):
    import zipfile

    import numpy.lib.format as npy

    with zipfile.ZipFile(path) as archive:
        out = {}
        for name in archive.namelist():
            with archive.open(name) as fh:
                out[name[:-4]] = npy.read_array(fh)
        return out


def rewrite(path, out, change=(), drop=(), compression=None):
    """A copy of the model file at ``path`` with some members replaced or left out."""
    import io
    import zipfile

    import numpy.lib.format as npy

    contents = {**members(path), **dict(change)}
    with zipfile.ZipFile(out, "w", compression or zipfile.ZIP_STORED) as archive:
        for key, value in contents.items():
            if key in drop:
                continue
            buffer = io.BytesIO()
            npy.write_array(buffer, value)
            archive.writestr(f"{key}.npy", buffer.getvalue())
    return out


def damaged_files(folder):
    """Model files no trained model can have written: name -> (path, expected message)."""
    import numpy as np

    good = saved_model(folder)
    state = members(good)
    raw = good.read_bytes()
    cases = {}

    def add(name, message, **how):
        cases[name] = (rewrite(good, folder / f"{name}.npz", **how), message)

    def changed(key, edit):
        array = state[key].copy()
        edit(array)
        return {key: array}

    (folder / "empty.npz").write_bytes(b"")
    cases["empty"] = (folder / "empty.npz", "the file is empty")
    (folder / "truncated.npz").write_bytes(raw[: len(raw) // 2])
    cases["truncated"] = (folder / "truncated.npz", "not a NumPy .npz archive")
    flipped = bytearray(raw)
    at = raw.index(b"\x93NUMPY", raw.index(b"state/item_feature_embeddings")) + 200
    flipped[at] ^= 0x10
    (folder / "flipped.npz").write_bytes(bytes(flipped))
    cases["bit flipped"] = (folder / "flipped.npz", "item_feature_embeddings is damaged")
    (folder / "text.npz").write_text("user,item\n1,2\n")
    cases["text"] = (folder / "text.npz", "not a NumPy .npz archive")

    add(
        "nan embedding",
        "item_feature_embeddings holds NaN or infinite values",
        change=changed("state/item_feature_embeddings", lambda a: a.__setitem__((0, 0), np.nan)),
    )
    add(
        "inf bias",
        "user_feature_biases holds NaN or infinite values",
        change=changed("state/user_feature_biases", lambda a: a.__setitem__(1, np.inf)),
    )
    add("zero scale", "item_scale is 0.0", change={"state/item_scale": np.float64(0.0)})
    add("negative scale", "user_scale is -1.0", change={"state/user_scale": np.float64(-1.0)})
    add("nan scale", "item_scale is nan", change={"state/item_scale": np.float64(np.nan)})
    add("infinite scale", "user_scale is inf", change={"state/user_scale": np.float64(np.inf)})
    add(
        "negative accumulator",
        "item_bias_step_acc holds negative values",
        change=changed("state/item_bias_step_acc", lambda a: a.__setitem__(0, -1.0)),
    )
    add(
        "adagrad accumulator at zero",
        "user_feature_grad_acc holds values below 1",
        change=changed("state/user_feature_grad_acc", lambda a: a.__setitem__((0, 0), 0.0)),
    )
    add(
        "other schedule",
        "holds values below 1, which adagrad never leaves",
        change={"state/item_bias_grad_acc": np.zeros_like(state["state/item_bias_grad_acc"])},
    )
    add(
        "rows of the embeddings",
        "state/item_feature_embeddings has shape \\(9, 3\\)",
        change={"state/item_feature_embeddings": state["state/item_feature_embeddings"][:9]},
    )
    add(
        "n_components",
        "state/item_feature_embeddings has shape \\(10, 3\\), expected \\(10, 4\\)",
        change={"param/n_components": np.int64(4)},
    )
    add(
        "huge declared shape",
        "features/item/indptr has shape",
        change={"features/item/shape": np.array([10**9, 10], np.int64)},
    )
    add(
        "decreasing feature pointers",
        "row pointers decrease",
        change=changed("features/user/indptr", lambda a: a.__setitem__(3, a[5])),
    )
    add(
        "feature column out of range",
        "column index 99, outside 0..12",
        change=changed("features/user/indices", lambda a: a.__setitem__(0, 99)),
    )
    add(
        "nan feature weight",
        "NaN or infinite",
        change=changed("features/item/data", lambda a: a.__setitem__(0, np.nan)),
    )
    add(
        "float indices",
        "features/user/indices holds elements of type float64",
        change={"features/user/indices": state["features/user/indices"].astype(float)},
    )
    add(
        "format",
        "it has format 2; this version of orvane reads format 1",
        change={"format": np.int64(2)},
    )
    add(
        "unknown loss",
        "hyperparameters are invalid .*loss must be one of",
        change={"param/loss": np.array("hinge")},
    )
    add("missing member", "it has no state/user_bias_step_acc", drop={"state/user_bias_step_acc"})
    add(
        "object metadata",
        "meta/names holds elements of type object",
        change={"meta/names": np.array([{"a": 1}], dtype=object)},
    )
    add("compressed", "is compressed", compression=__import__("zipfile").ZIP_DEFLATED)
    return good, cases


LOAD_ALL = """
    import json, sys
    from orvane import Velbrik
    for name, path in json.loads(sys.argv[1]).items():
        try:
            Velbrik.load(path)
            print(name, "|", "loaded")
        except ValueError as err:
            print(name, "|", err)
"""


def test_damaged_model_files_are_refused_with_one_message(tmp_path):
    import json
    import re

    _good, cases = damaged_files(tmp_path)
    run = run_python(
        LOAD_ALL, args=[json.dumps({name: str(path) for name, (path, _) in cases.items()})]
    )
    assert run.returncode == 0, run.stderr[-3000:]
    got = dict(line.split(" | ", 1) for line in run.stdout.splitlines())
    assert sorted(got) == sorted(cases)
    for name, (path, message) in cases.items():
        assert got[name].startswith(f"{path} is not a valid orvane model file: "), (name, got[name])
        assert re.search(message, got[name]), (name, got[name])
        assert "allow_pickle" not in got[name]


def test_a_compressed_bomb_member_is_never_read(tmp_path):
    """A small file with a member of 1 GiB of compressed zeros loads in little memory."""
    import zipfile

    import numpy.lib.format as npy

    good = saved_model(tmp_path)
    bomb = tmp_path / "bomb.npz"
    bomb.write_bytes(good.read_bytes())
    size = 1 << 30
    with (
        zipfile.ZipFile(bomb, "a", zipfile.ZIP_DEFLATED, compresslevel=1) as archive,
        archive.open("padding.npy", "w", force_zip64=True) as fh,
    ):
        npy.write_array_header_1_0(fh, {"descr": "|u1", "fortran_order": False, "shape": (size,)})
        zeros = bytes(1 << 24)
        for _ in range(size // len(zeros)):
            fh.write(zeros)
    assert bomb.stat().st_size < 10 * 2**20

    def peak_kib(path):
        run = run_python(f"""
            import resource
            from orvane import Velbrik
            model = Velbrik.load({str(path)!r})
            print(model.predict(0, [1, 2]).shape, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        """)
        assert run.returncode == 0, run.stderr[-3000:]
        shape, peak = run.stdout.rsplit(" ", 1)
        assert shape == "(2,)"
        return int(peak)

    # Against loading the same model without the member, so that what the
    # interpreter (or a sanitizer runtime) itself holds does not count.
    assert peak_kib(bomb) - peak_kib(good) < 400 * 1024  # far below the member's 1 GiB
