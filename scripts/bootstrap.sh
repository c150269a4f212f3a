#!/usr/bin/env bash
# Installs what building and testing need, and only what is missing:
# Debian packages (checked with dpkg, installed with apt-get) and a Python
# virtual environment in .venv with the Python packages. Idempotent and quick
# when everything is in place. Works on Debian 12 and Debian 13.
set -euo pipefail
cd "$(dirname "$0")/.."

. /etc/os-release
case "${VERSION_ID:-}" in
  12) boost=libboost1.81-dev ;;
  *) boost=libboost-dev ;;   # Debian 13 ships Boost 1.83 under the plain name
esac
packages=(g++ make cmake ninja-build pkg-config libtbb-dev libgtest-dev "$boost" python3-venv)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
# python3-venv is only needed when the interpreter on PATH lacks venv.
if [ ${#missing[@]} -gt 0 ] && python3 -c 'import venv, ensurepip' 2>/dev/null; then
  filtered=()
  for package in "${missing[@]}"; do [ "$package" = python3-venv ] || filtered+=("$package"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  echo "bootstrap: creating .venv"
  "$python" -m venv .venv
fi
requirements=scripts/requirements-dev.txt
stamp=.venv/.requirements-installed
if [ ! -f "$stamp" ] || ! cmp -s "$requirements" "$stamp"; then
  echo "bootstrap: installing Python packages"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r "$requirements"
  cp "$requirements" "$stamp"
fi
