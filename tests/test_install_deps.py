"""scripts/install-deps.sh judges the interpreter before it makes anything: a Python older than
pyproject.toml's requires-python fails at once, saying what to run instead, and a project virtual
environment that cannot serve $PYTHON (made from another version, broken, made only in part) is made
again. Stand-in interpreters (small shell scripts) play every Python, so nothing is installed."""

import os
import pathlib
import re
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
    """A folder first on PATH with a too-old python3.10 and a good python3.11, and a dpkg-query
    that finds every system package installed, so that no run installs one."""
    made = tmp_path / "bin"
    fake_python(made / "python3.10", "3.10")
    fake_python(made / "python3.11", "3.11")
    dpkg_query = made / "dpkg-query"
    dpkg_query.write_text("#!/bin/sh\nprintf 'install ok installed'\n")
    dpkg_query.chmod(0o755)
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
    """Makes a virtual environment as a stand-in of that version would, with the names a real one
    has in its bin."""
    def make(venv):
        for name in ("python", "python3", f"python{version}"):
            fake_python(venv / "bin" / name, version)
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


def files_under(root, *leave_out):
    """Every path under root but those under leave_out, with a file's text or a link's target."""
    found = {}
    for path in root.rglob("*"):
        if any(path == out or out in path.parents for out in leave_out):
            continue
        found[path] = (os.readlink(path) if path.is_symlink() else
                       path.read_text() if path.is_file() else None)
    return found


def mine_at_old(tmp_path, venv):
    (tmp_path / "venv.old").write_text("mine")
    old_venv(venv)


def my_folder_at_old(tmp_path, venv):
    (tmp_path / "venv.old" / "notes").mkdir(parents=True)
    (tmp_path / "venv.old" / "notes" / "mine").write_text("mine")
    old_venv(venv)


def left_by_a_run_cut_short(tmp_path, venv):
    # What a run killed between moving the old environment aside and removing it leaves.
    old_venv(tmp_path / "venv.old-Q1w2E3" / "venv")
    old_venv(venv)


def reached_through_a_link(tmp_path, venv):
    old_venv(tmp_path / "elsewhere")
    venv.symlink_to(tmp_path / "elsewhere")


@pytest.mark.parametrize("beside", [mine_at_old, my_folder_at_old, left_by_a_run_cut_short,
                                    reached_through_a_link])
def test_remaking_a_venv_keeps_what_the_run_did_not_make(tmp_path, bin_dir, beside):
    venv = tmp_path / "venv"
    beside(tmp_path, venv)
    before = files_under(tmp_path, venv)
    result = run(bin_dir, "python3.11", venv, "--python")
    assert result.returncode == 0, result
    assert "making it again" in result.stdout
    assert subprocess.run([venv / "bin" / "python", "-c", ""], capture_output=True,
                          text=True).stdout == "3.11\n"
    # Nothing beside the environment is removed, changed, or left behind.
    assert files_under(tmp_path, venv) == before


@pytest.fixture
def project(tmp_path):
    """The set-up files of the project in a folder of their own, for make to run there."""
    root = pathlib.Path(__file__).resolve().parent.parent
    made = tmp_path / "project"
    (made / "scripts").mkdir(parents=True)
    for name in ("Makefile", "pyproject.toml", "scripts/install-deps.sh"):
        (made / name).write_bytes((root / name).read_bytes())
    (made / "scripts" / "install-deps.sh").chmod(0o755)
    return made


def make(project, path, *args, virtual_env=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKE_GOALS", "PYTHON", "VENV",
                        "VIRTUAL_ENV")}
    env["PATH"] = os.pathsep.join(map(str, [*path, os.environ["PATH"]]))
    if virtual_env is not None:
        env["VIRTUAL_ENV"] = str(virtual_env)
    return subprocess.run(["make", "--no-print-directory", *args], cwd=project, env=env,
                          capture_output=True, text=True, timeout=120)


def test_plain_make_example_remakes_a_venv_of_an_older_python(project, bin_dir):
    fake_python(bin_dir / "python3", "3.11")
    old_venv(project / ".venv")
    result = make(project, [bin_dir], "example")
    assert result.returncode == 0, result
    assert (f"{project / '.venv'} was made from Python 3.10, and python3 is Python 3.11: making it"
            " again") in result.stdout
    assert subprocess.run([project / ".venv" / "bin" / "python", "-c", ""], capture_output=True,
                          text=True).stdout == "3.11\n"


@pytest.mark.parametrize("python3_outside, advice", [
    ("3.11", "deactivate; make example"),
    ("3.10", "deactivate; make example PYTHON=python3.11"),
])
def test_an_active_venv_of_an_older_python_is_given_advice_that_works(
        tmp_path, project, bin_dir, python3_outside, advice):
    fake_python(bin_dir / "python3", python3_outside)
    active = tmp_path / "active"
    old_venv(active)
    result = make(project, [active / "bin", bin_dir], "example", virtual_env=active)
    assert result.returncode != 0
    assert "Nothing was made" in result.stderr
    # One command to run, and not one that names an interpreter outside any environment from
    # inside this one.
    assert re.findall(r"[Rr]un  (.*)", result.stderr) == [advice], result.stderr
    assert not (project / ".venv").exists()
    # Followed as written: 'deactivate' takes the environment off PATH, then make runs.
    command = advice.removeprefix("deactivate; ").split()
    assert command[0] == "make"
    followed = make(project, [bin_dir], *command[1:])
    assert followed.returncode == 0, followed
    assert subprocess.run([project / ".venv" / "bin" / "python", "-c", ""], capture_output=True,
                          text=True).stdout == "3.11\n"
