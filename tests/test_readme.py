"""The README's examples run as written: the first study is examples/quickstart.py, and the recipe
for several worker processes gives each worker draws of its own."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
PY_BLOCKS = re.findall(r"```python\n(.*?)```", README, re.S)


def env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def without_docstring(source):
    tree = ast.parse(source)
    first = tree.body[0]
    assert isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant)
    return "\n".join(source.splitlines()[first.end_lineno:]).strip()


def test_quickstart_is_the_readme_study():
    quickstart = (ROOT / "examples" / "quickstart.py").read_text()
    assert without_docstring(quickstart) == PY_BLOCKS[0].strip()
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")], env=env(),
                         capture_output=True, text=True, timeout=120, check=True).stdout
    params, value = out.strip().rsplit(" ", 1)
    assert set(ast.literal_eval(params)) == {"x", "n", "kind"}
    assert float(value) >= 1.0


@pytest.mark.parametrize("storage", ["SQLite3Storage", "JournalFileStorage"])
def test_parallel_recipe_gives_each_worker_its_own_draws(tmp_path, storage):
    recipe = next(b for b in PY_BLOCKS if "load_if_exists=True" in b)
    objective = PY_BLOCKS[0].split("study =")[0]
    path = str(tmp_path / "study.file")
    script = (objective + recipe).replace('kavelin.SQLite3Storage("study.db")',
                                          f"kavelin.{storage}({path!r})")
    script = script.replace("optimize(objective, 100)", "optimize(objective, 4)")
    assert path in script and "optimize(objective, 4)" in script
    # Workers started alike, one after the other: all still in the sampler's start-up draws.
    for worker in range(3):
        subprocess.run([sys.executable, "-c", script, str(worker)], env=env(), cwd=tmp_path,
                       check=True, timeout=120)
    import kavelin

    trials = kavelin.load_study("shared", getattr(kavelin, storage)(path)).trials
    assert len(trials) == 12
    assert len({t.params["x"] for t in trials}) == 12
