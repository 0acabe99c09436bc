#!/usr/bin/env bash
# Installs what the build and the tests need, only what is missing, so a warm machine stays fast.
# Usage: scripts/install-deps.sh [--bench]
set -euo pipefail

apt_pkgs=(g++ libgtest-dev libsqlite3-dev)
if [[ "${1:-}" == "--bench" ]]; then
  apt_pkgs+=(libbenchmark-dev)
fi

missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
need_pip=()
for mod in "scikit_build_core:scikit-build-core>=0.10" "pytest:pytest" "numpy:numpy" "scipy:scipy" "mpmath:mpmath" "cmaes:cmaes"; do
  "$PY" -c "import ${mod%%:*}" 2>/dev/null || need_pip+=("${mod#*:}")
done
command -v cmake >/dev/null 2>&1 || need_pip+=("cmake>=3.24")
command -v ninja >/dev/null 2>&1 || need_pip+=("ninja")
if ((${#need_pip[@]})); then
  echo "pip installing: ${need_pip[*]}"
  "$PY" -m pip install -q "${need_pip[@]}"
fi
