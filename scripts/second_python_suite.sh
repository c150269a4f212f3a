#!/usr/bin/env bash
# The Python suite once more under a second CPython minor version (3.13 by
# default, KESRA_SECOND_PYTHON to change it), with NumPy 2: a virtual
# environment .venv-py<version> with the packages of requirements-dev.txt, a
# wheel built by that interpreter, and the suite run against it. Where no
# usable interpreter of that version is found, or .venv runs it already, one
# line says so and the script succeeds.
set -euo pipefail
cd "$(dirname "$0")/.."

version=${KESRA_SECOND_PYTHON:-3.13}
jobs=${JOBS:-$(nproc)}
venv=.venv-py${version/./}
wheel_dir=build/wheel-py${version/./}

# True when "$1" runs, is CPython $version, and can make a virtual environment
# and build against its own headers.
usable() {
  "$1" - "$version" <<'PY' 2>/dev/null
import os, sys, sysconfig
import ensurepip, venv
wanted = tuple(int(part) for part in sys.argv[1].split("."))
headers = os.path.join(sysconfig.get_paths()["include"], "Python.h")
raise SystemExit(sys.version_info[:2] != wanted or sys.implementation.name != "cpython" or not os.path.exists(headers))
PY
}

# A command on PATH counts only if it runs: a pyenv shim for a version that is
# not selected is on PATH and fails. Then pyenv's own builds, newest first, and
# the usual system places.
find_interpreter() {
  local candidates=()
  command -v "python$version" >/dev/null 2>&1 && candidates+=("$(command -v "python$version")")
  if command -v pyenv >/dev/null 2>&1; then
    local root
    root=$(pyenv root)
    while IFS= read -r found; do candidates+=("$found"); done < <(
      ls -d "$root"/versions/"$version".*/bin/"python$version" 2>/dev/null | sort -rV)
  fi
  candidates+=("/usr/bin/python$version" "/usr/local/bin/python$version")
  for candidate in "${candidates[@]}"; do
    if [ -x "$candidate" ] && usable "$candidate"; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

main_version=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
if [ "$main_version" = "$version" ]; then
  echo "make: .venv runs CPython $version already; no second run"
  exit 0
fi
if ! interpreter=$(find_interpreter); then
  echo "make: no CPython $version with venv and headers found; the Python suite ran under $main_version only"
  exit 0
fi

scripts/dev_venv.sh "$venv" "$interpreter"

rm -rf "$wheel_dir"
CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$venv/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$wheel_dir" .
"$venv/bin/python" -m pip install -q --no-deps --force-reinstall "$wheel_dir"/kesra-*.whl
echo "make: the Python suite under $("$venv/bin/python" -c 'import sys, numpy; print("CPython", sys.version.split()[0], "with NumPy", numpy.__version__)')"
"$venv/bin/python" -m pytest -q tests/python
