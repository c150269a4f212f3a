#!/usr/bin/env bash
# dev_venv.sh VENV PYTHON: makes the virtual environment VENV with PYTHON when
# it is missing, and installs the packages of requirements-dev.txt into it when
# they changed since the last install (a copy of the file in VENV is the stamp).
set -euo pipefail
cd "$(dirname "$0")/.."
venv=$1
python=$2

if [ ! -x "$venv/bin/python" ]; then
  echo "$(basename "$0"): creating $venv with $python"
  "$python" -m venv "$venv"
fi
requirements=scripts/requirements-dev.txt
stamp=$venv/.requirements-installed
if [ ! -f "$stamp" ] || ! cmp -s "$requirements" "$stamp"; then
  echo "$(basename "$0"): installing Python packages into $venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q --only-binary numpy -r "$requirements"
  cp "$requirements" "$stamp"
fi
