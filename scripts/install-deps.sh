#!/usr/bin/env bash
# Installs what the build needs, only what is missing, so a warm machine stays fast.
# Usage: scripts/install-deps.sh [--test] [--bench]
#   (none)   what `make example` needs: a C++ compiler, SQLite headers, Python headers, the build
#            tools (scikit-build-core, CMake, Ninja)
#   --test   also GoogleTest and the test extras (pytest, numpy, scipy, mpmath, cmaes)
#   --bench  also Google Benchmark
# Environment: PYTHON, the interpreter the project's virtual environment is made from (default
# python3); VENV, that environment's folder, or empty when an active environment is used as it is.
# A system interpreter may refuse pip installs (externally managed), so Python packages only ever go
# into a virtual environment.
set -euo pipefail

want_test=0
want_bench=0
for arg in "$@"; do
  case "$arg" in
    --test) want_test=1 ;;
    --bench) want_bench=1 ;;
    *) echo "usage: $0 [--test] [--bench]" >&2; exit 2 ;;
  esac
done

BASE_PY=${PYTHON:-python3}
VENV=${VENV-}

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

py_version=$("$BASE_PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

apt_pkgs=(g++ libsqlite3-dev)
((want_test)) && apt_pkgs+=(libgtest-dev)
((want_bench)) && apt_pkgs+=(libbenchmark-dev)
# The extension compiles against the interpreter's headers, which Debian ships apart.
if ! "$BASE_PY" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  apt_pkgs+=("python$py_version-dev")
fi
apt_install "${apt_pkgs[@]}"

if [[ -n "$VENV" ]]; then
  if [[ ! -x "$VENV/bin/python" ]]; then
    echo "no virtual environment is active: making the project's own in $VENV (from $BASE_PY);"
    echo "  every make target uses it; run your own scripts with $VENV/bin/python or after '. $VENV/bin/activate'"
    if ! "$BASE_PY" -m venv "$VENV" 2>/dev/null; then
      # Debian ships the venv module's pip apart.
      rm -rf "$VENV"
      apt_install "python$py_version-venv"
      "$BASE_PY" -m venv "$VENV"
    fi
  fi
  PY="$VENV/bin/python"
  export PATH="$VENV/bin:$PATH"
else
  PY="$BASE_PY"
fi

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
