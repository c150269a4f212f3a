#!/usr/bin/env bash
# numpy1_venv.sh VENV PYTHON: makes the virtual environment VENV with PYTHON and
# installs NumPy 1.26 (from binaries only) and pytest into it, when VENV is
# missing, its install did not finish, or another interpreter than PYTHON's made
# it (scripts/interpreter_id.sh): the wheel that PYTHON builds installs only
# into an environment of the same interpreter. The stamp VENV/.installed marks a
# finished install.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=$1
python=$2
stamp=$venv/.installed

wanted=$(scripts/interpreter_id.sh "$python")
if [ -f "$stamp" ]; then
  had=$(scripts/interpreter_id.sh "$venv/bin/python" 2>/dev/null) || had="an interpreter that no longer runs"
  [ "$had" = "$wanted" ] && exit 0
  echo "make: making $venv again with NumPy 1.26 for ${wanted%% |*}; it had ${had%% |*}"
else
  echo "make: creating $venv with NumPy 1.26"
fi
"$python" -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q --only-binary numpy "numpy==1.26.*" "pytest>=8"
touch "$stamp"
