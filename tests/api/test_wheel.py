"""The wheel of this Python version, as a user gets it: installed from the
folder of repaired wheels (make wheel) into a fresh virtual environment and
used from a folder outside the checkout.

Runs only when ORVANE_WHEELS names that folder (make test-wheel sets it), so
that make test needs no wheels.
"""

import os
import platform
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

WHEELS = os.environ.get("ORVANE_WHEELS")
CHECKOUT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(
    not WHEELS, reason="ORVANE_WHEELS names no folder of wheels (make wheel && make test-wheel)"
)

USE = """
    import json, pickle, sys
    import numpy as np
    import orvane
    from orvane import Velbrik
    from orvane.data import random_train_test_split
    from orvane.datasets import synthetic
    from orvane.evaluation import evaluate

    data = synthetic(n_users=200, n_items=150, random_state=0)
    train, test = random_train_test_split(data.interactions, 0.2, random_state=0)
    model = Velbrik(n_components=16, loss="bpr", random_state=0)
    model.fit(train, data.user_features, data.item_features, epochs=20, num_threads=2)
    scores = model.predict(0, np.arange(150))
    metrics = evaluate(model, test, train, k=10, num_threads=2)
    again = pickle.loads(pickle.dumps(model))
    print(json.dumps({
        "module": orvane.__file__,
        "scores": [len(scores), bool(np.isfinite(scores).all())],
        "auc": float(np.mean(metrics["auc"])),
        "precision": float(np.mean(metrics["precision"])),
        "copy": bool((again.predict(0, np.arange(150)) == scores).all()),
    }))
"""


def run(*args, cwd=None):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    proc = subprocess.run(
        [str(a) for a in args], capture_output=True, text=True, timeout=600, cwd=cwd, env=env
    )
    assert proc.returncode == 0, f"{args}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


def test_the_wheel_installs_into_a_fresh_environment_and_runs_outside_the_checkout(tmp_path):
    import json

    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    wheels = sorted(Path(WHEELS).glob(f"orvane-*-{tag}-{tag}-manylinux_*_{platform.machine()}.whl"))
    assert len(wheels) == 1, f"expected one {tag} manylinux wheel in {WHEELS}, found {wheels}"
    with zipfile.ZipFile(wheels[0]) as wheel:
        names = wheel.namelist()
    assert any(n.startswith("orvane.libs/libgomp") for n in names)  # its own OpenMP runtime
    assert "orvane/py.typed" in names

    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", venv)
    python = venv / "bin" / "python"
    run(python, "-m", "pip", "install", "-q", wheels[0])
    work = tmp_path / "work"
    work.mkdir()
    result = json.loads(run(python, "-c", textwrap.dedent(USE), cwd=work))

    assert Path(result["module"]).is_relative_to(venv)
    assert not Path(result["module"]).is_relative_to(CHECKOUT)
    assert result["scores"] == [150, True] and result["copy"]
    assert result["auc"] > 0.8 and result["precision"] > 0.1
    # Every native module loads the bundled OpenMP runtime, not the system's.
    site = Path(result["module"]).parent
    for module in site.glob("models/**/_native_*.so"):
        gomp = [line for line in run("ldd", module).splitlines() if "libgomp" in line]
        assert all("orvane.libs/libgomp" in line for line in gomp), (module, gomp)
