#!/usr/bin/env bash
# Installs what building and testing need, and only what is missing:
# Debian packages (checked with dpkg, installed with apt-get) and a Python
# virtual environment in .venv with the Python packages (scripts/dev_venv.sh).
# Idempotent and quick when everything is in place. Works on Debian 12 and 13.
set -euo pipefail
cd "$(dirname "$0")/.."

# The package names are the same on Debian 12 and 13.
packages=(g++ make cmake ninja-build pkg-config libgtest-dev)
python=${PYTHON:-python3}
# Debian's own interpreter needs its venv and header packages; one that brings
# its own (such as a pyenv build) does not.
"$python" -c 'import venv, ensurepip' 2>/dev/null || packages+=(python3-venv)
"$python" -c 'import os, sysconfig; raise SystemExit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
  || packages+=(python3-dev)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# An existing .venv keeps its interpreter whatever PYTHON says; one line says
# so when PYTHON names another.
if [ -n "${PYTHON:-}" ] && [ -x .venv/bin/python ]; then
  kept=$(scripts/interpreter_id.sh .venv/bin/python 2>/dev/null) || kept="an interpreter that does not run"
  named=$(scripts/interpreter_id.sh "$PYTHON" 2>/dev/null) || named="does not run"
  if [ "$kept" != "$named" ]; then
    echo "bootstrap: .venv keeps its ${kept%% |*}; PYTHON=$PYTHON (${named%% |*}) is ignored; remove .venv to change interpreter"
  fi
fi
scripts/dev_venv.sh .venv "$python"
