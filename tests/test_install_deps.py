"""scripts/install-deps.sh judges the interpreter before it makes anything: a Python older than
pyproject.toml's requires-python fails at once, saying what to run instead, and a project virtual
environment that cannot serve $PYTHON (made from another version, broken, made only in part) is made
again. Stand-in interpreters (small shell scripts) play every Python, so nothing is installed."""

import os
import pathlib
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "install-deps.sh"

# Answers the version query (any -c) with its version, and `-m venv DIR` by making an environment
# whose python is a copy of itself.
FAKE = """#!/bin/sh
if [ "$1" = "-m" ] && [ "$2" = "venv" ]; then
  mkdir -p "$3/bin" && cp "$0" "$3/bin/python" && echo "version = {version}.0" > "$3/pyvenv.cfg"
  exit 0
fi
echo {version}
"""


def fake_python(path, version):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(FAKE.format(version=version))
    path.chmod(0o755)
    return path


@pytest.fixture
def bin_dir(tmp_path):
    """A folder first on PATH with a too-old python3.10 and a good python3.11."""
    made = tmp_path / "bin"
    fake_python(made / "python3.10", "3.10")
    fake_python(made / "python3.11", "3.11")
    return made


def run(bin_dir, python, venv, *args, goals=None):
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}", PYTHON=python,
               VENV=str(venv))
    env.pop("MAKE_GOALS", None)
    if goals is not None:
        env["MAKE_GOALS"] = goals
    return subprocess.run(["bash", str(SCRIPT), *args], env=env, capture_output=True, text=True,
                          timeout=60)


def venv_of(version):
    """Makes a virtual environment as a stand-in of that version would."""
    def make(venv):
        fake_python(venv / "bin" / "python", version)
        (venv / "pyvenv.cfg").write_text(f"version = {version}.0\n")
    return make


old_venv = venv_of("3.10")


def broken_venv(venv):
    (venv / "bin").mkdir(parents=True)
    (venv / "bin" / "python").symlink_to(venv / "gone")
    (venv / "pyvenv.cfg").write_text("version = 3.11.0\n")


@pytest.mark.parametrize("python, goals, venv_before, said", [
    ("python3.10", "example", None,
     ["Python 3.11 or later", "python3.10 is Python 3.10", "run  make example PYTHON=python3.11"]),
    # The .venv an earlier try made from it is left alone: the command named remakes it.
    ("python3.10", "test", old_venv, ["python3.10 is Python 3.10", "make test PYTHON=python3.11"]),
    ("python3.10", "", None, ["run  make PYTHON=python3.11"]),
    ("python3.10", None, None, ["run  PYTHON=python3.11 "]),
    ("no-such-python", "example", None, ["no-such-python does not run",
                                         "make example PYTHON=python3.11"]),
], ids=["too old", "too old, its .venv made", "make's default goal", "outside make",
        "not there"])
def test_an_unfit_python_fails_before_anything_is_made(tmp_path, bin_dir, python, goals,
                                                      venv_before, said):
    venv = tmp_path / "venv"
    if venv_before:
        venv_before(venv)
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    result = run(bin_dir, python, venv, "--test", goals=goals)
    assert result.returncode == 1, result
    for words in said:
        assert words in result.stderr, result.stderr
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before


def test_an_unfit_active_environment_says_to_leave_it(tmp_path, bin_dir):
    result = run(bin_dir, "python3.10", "", "--test", goals="test")
    assert result.returncode == 1
    assert "active virtual environment" in result.stderr and "deactivate" in result.stderr


@pytest.mark.parametrize("venv_before, remade", [
    (old_venv, "was made from Python 3.10"),
    (broken_venv, "does not run"),
    (venv_of("3.11"), None),
], ids=["another version", "broken", "fit"])
def test_a_venv_that_cannot_serve_python_is_made_again(tmp_path, bin_dir, venv_before, remade):
    venv = tmp_path / "venv"
    venv_before(venv)
    (venv / "mine").write_text("")
    result = run(bin_dir, "python3.11", venv, "--python")
    assert result.returncode == 0, result
    assert subprocess.run([venv / "bin" / "python", "-c", ""], capture_output=True,
                          text=True).stdout == "3.11\n"
    if remade:
        assert f"{venv} {remade}, and python3.11 is Python 3.11: making it again" in result.stdout
        assert not (venv / "mine").exists()
    else:
        assert result.stdout == ""
        assert (venv / "mine").exists()


def test_a_folder_that_is_no_venv_is_named_and_kept(tmp_path, bin_dir):
    venv = tmp_path / "venv"
    venv.mkdir()
    (venv / "mine").write_text("")
    result = run(bin_dir, "python3.11", venv, "--python")
    assert result.returncode == 1
    assert f"rm -rf '{venv}'" in result.stderr
    assert (venv / "mine").exists()
