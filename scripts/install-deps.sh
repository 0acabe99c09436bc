#!/usr/bin/env bash
# Installs what the build needs, only what is missing, so a warm machine stays fast.
# Usage: scripts/install-deps.sh [--test] [--bench] [--python]
#   (none)    what `make example` needs: a C++ compiler, SQLite headers, Python headers, the build
#             tools (scikit-build-core, CMake, Ninja)
#   --test    also GoogleTest and the test extras (pytest, numpy, scipy, mpmath, cmaes)
#   --bench   also Google Benchmark
#   --python  only the interpreter: check its version, make (or remake) the virtual environment
#             from it, and install nothing
# Environment: PYTHON, the interpreter the project's virtual environment is made from (default
# python3); VENV, that environment's folder, or empty when an active environment is used as it is;
# MAKE_GOALS, set by the Makefile, the targets to name when saying what to run instead.
# A system interpreter may refuse pip installs (externally managed), so Python packages only ever go
# into a virtual environment.
set -euo pipefail

want_test=0
want_bench=0
python_only=0
for arg in "$@"; do
  case "$arg" in
    --test) want_test=1 ;;
    --bench) want_bench=1 ;;
    --python) python_only=1 ;;
    *) echo "usage: $0 [--test] [--bench] [--python]" >&2; exit 2 ;;
  esac
done

BASE_PY=${PYTHON:-python3}
VENV=${VENV-}
# A trailing slash would put the folder the old environment is moved to inside it.
while [[ "$VENV" == ?*/ ]]; do VENV=${VENV%/}; done
ROOT=$(cd "$(dirname "$0")/.." && pwd)

path_without() {  # folder: PATH without that folder
  local dirs=() kept=() dir
  IFS=: read -ra dirs <<<"$PATH"
  for dir in "${dirs[@]}"; do
    [[ "$dir" == "$1" || ( -n "$dir" && "$dir" -ef "$1" ) ]] || kept+=("$dir")
  done
  local IFS=:
  printf '%s' "${kept[*]}"
}

# The interpreter is the one the user's PATH gives, never the project environment's own (the
# Makefile puts its bin first): a stale environment would judge, and be remade from, itself.
[[ -n "$VENV" ]] && PATH=$(path_without "$VENV/bin")

apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "missing system packages: ${missing[*]} (no apt-get here: install them by hand)" >&2
    return 1
  fi
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "apt installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# "major.minor" of an interpreter, empty when it does not run.
py_version_of() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true
}

at_least() {  # version, minimum: both "major.minor"
  [[ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -1)" == "$2" ]]
}

# The Python is checked before anything is made: pip would refuse the package only after the
# virtual environment and the build tools were in place, and the environment would be reused.
min_py=$(sed -nE 's/^requires-python *= *">= *([0-9]+\.[0-9]+)".*/\1/p' "$ROOT/pyproject.toml")
py_version=$(py_version_of "$BASE_PY")
if [[ -z "$py_version" ]] || ! at_least "$py_version" "$min_py"; then
  if [[ -z "$py_version" ]]; then
    echo "kavelin needs Python $min_py or later, and $BASE_PY does not run here." >&2
  else
    echo "kavelin needs Python $min_py or later (pyproject.toml's requires-python);" \
         "$BASE_PY is Python $py_version. Nothing was made." >&2
  fi
  # Inside an active environment the command given runs outside it: named there, an interpreter
  # of the machine's would take kavelin itself (or refuse it, being externally managed).
  search_path=$PATH
  if [[ -z "$VENV" && -n "${VIRTUAL_ENV-}" ]]; then
    search_path=$(path_without "$VIRTUAL_ENV/bin")
  fi
  newer=()
  IFS=: read -ra path_dirs <<<"$search_path"
  for dir in "${path_dirs[@]}"; do
    for candidate in "$dir"/python3.*; do
      name=${candidate##*/}
      [[ "$name" =~ ^python3\.[0-9]+$ && -x "$candidate" ]] || continue
      [[ " ${newer[*]-} " == *" $name "* ]] && continue
      # Run, not judged by name: a version manager's shim may be there without the interpreter.
      version=$(py_version_of "$candidate")
      [[ -n "$version" ]] && at_least "$version" "$min_py" && newer+=("$name")
    done
  done
  pick=${newer[0]:-python$min_py}
  leave=""
  if [[ -z "$VENV" ]]; then
    leave="deactivate; "
    # Out of the environment the default python3 may do.
    outside=$(PATH=$search_path py_version_of python3)
    [[ -n "$outside" ]] && at_least "$outside" "$min_py" && pick=""
  fi
  if [[ -n "${MAKE_GOALS+set}" ]]; then
    run="${leave}make${MAKE_GOALS:+ $MAKE_GOALS}${pick:+ PYTHON=$pick}"
  elif [[ -n "$VENV" ]]; then
    run="PYTHON=$pick $0${*:+ $*}"
  else
    printf -v own_venv '%q' "$ROOT/.venv"
    run="${leave}VENV=$own_venv ${pick:+PYTHON=$pick }$0${*:+ $*}"
  fi
  if [[ -n "$leave" ]]; then
    echo "The active virtual environment${VIRTUAL_ENV:+ ($VIRTUAL_ENV)} is used as it is:" \
         "leave it, so that the project makes its own from a newer Python." >&2
  fi
  if [[ -z "$pick" ]]; then
    echo "Run  $run" >&2
  elif ((${#newer[@]})); then
    echo "This machine has ${newer[*]}: run  $run" >&2
  else
    echo "No Python $min_py or later is on PATH: install one (on Debian or Ubuntu," \
         "'apt-get install python$min_py' where the release has it), then run  $run" >&2
  fi
  exit 1
fi

if [[ -n "$VENV" ]]; then
  # One made before from another Python, or left half-made by an interrupted run, cannot be used
  # (pip would refuse the package, or be missing): it is made again.
  if [[ -e "$VENV" || -L "$VENV" ]]; then
    if [[ ! -f "$VENV/pyvenv.cfg" ]]; then
      echo "$VENV is in the way of the project's virtual environment and is not one: move it away" \
           "(or remove it: rm -rf '$VENV'), or activate a virtual environment, then run again" >&2
      exit 1
    fi
    venv_version=$(py_version_of "$VENV/bin/python")
    if [[ -z "$venv_version" ]]; then
      stale="does not run"
    elif [[ "$venv_version" != "$py_version" ]]; then
      stale="was made from Python $venv_version"
    elif ! "$VENV/bin/python" -c 'import pip' >/dev/null 2>&1; then
      stale="has no pip (made only in part)"
    else
      stale=""
    fi
    if [[ -n "$stale" ]]; then
      # Moved aside first, into a folder of this run's own (nothing of the user's is in the way):
      # a run cut short leaves no half-removed environment in its place, only that folder.
      aside=$(mktemp -d "$VENV.old-XXXXXX")
      echo "the project's virtual environment $VENV $stale, and $BASE_PY is Python $py_version:" \
           "making it again (what was installed in it is installed again as needed; the old one" \
           "is moved to $aside and removed)"
      mv -T "$VENV" "$aside/${VENV##*/}" || { rmdir "$aside"; exit 1; }
      rm -rf "$aside"
    fi
  fi
  if [[ ! -e "$VENV" ]]; then
    echo "no virtual environment is active: making the project's own in $VENV (from $BASE_PY);"
    echo "  every make target uses it; run your own scripts with $VENV/bin/python or after '. $VENV/bin/activate'"
    if ! "$BASE_PY" -m venv "$VENV" 2>/dev/null; then
      # Debian ships the venv module's pip apart. Made again over what the first try left, which
      # it completes: nothing is removed.
      apt_install "python$py_version-venv"
      "$BASE_PY" -m venv "$VENV"
    fi
  fi
  PY="$VENV/bin/python"
  export PATH="$VENV/bin:$PATH"
else
  PY="$BASE_PY"
fi
((python_only)) && exit 0

apt_pkgs=(g++ libsqlite3-dev)
((want_test)) && apt_pkgs+=(libgtest-dev)
((want_bench)) && apt_pkgs+=(libbenchmark-dev)
# The extension compiles against the interpreter's headers, which Debian ships apart.
if ! "$BASE_PY" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  apt_pkgs+=("python$py_version-dev")
fi
apt_install "${apt_pkgs[@]}"

# Requirements "import name:distribution[>=version]" satisfied when the distribution is installed
# at that version or later.
reqs=("scikit_build_core:scikit-build-core>=0.10")
((want_test)) && reqs+=("pytest:pytest" "numpy:numpy" "scipy:scipy" "mpmath:mpmath" "cmaes:cmaes")

need_pip=()
for req in "${reqs[@]}"; do
  spec=${req#*:}
  "$PY" - "$spec" <<'EOF' || need_pip+=("$spec")
import re, sys
from importlib import metadata
name, _, wanted = sys.argv[1].partition(">=")
def key(v):
    return [int(x) for x in re.findall(r"\d+", v)[:3]]
try:
    have = metadata.version(name)
except metadata.PackageNotFoundError:
    sys.exit(1)
sys.exit(0 if not wanted or key(have) >= key(wanted) else 1)
EOF
done

# CMake 3.24 or later and Ninja 1.10 or later: from the system when good enough, else from pip.
version_ok() {  # command, minimum "major.minor"
  local have
  have=$("$1" --version 2>/dev/null | grep -oE '[0-9]+\.[0-9]+' | head -1) || return 1
  [[ -n "$have" ]] && [[ "$(printf '%s\n%s\n' "$2" "$have" | sort -V | head -1)" == "$2" ]]
}
version_ok cmake 3.24 || need_pip+=("cmake>=3.24")
version_ok ninja 1.10 || need_pip+=("ninja>=1.10")

if ((${#need_pip[@]})); then
  echo "pip installing into $("$PY" -c 'import sys; print(sys.prefix)'): ${need_pip[*]}"
  "$PY" -m pip install -q "${need_pip[@]}"
fi
