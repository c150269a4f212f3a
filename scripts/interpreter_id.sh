#!/usr/bin/env bash
# interpreter_id.sh PYTHON: prints one line that two commands share exactly when
# they run the same interpreter. A virtual environment's python and the
# interpreter that made it give the same line, however each is named; two
# versions or builds, or a free-threaded build and the usual one installed side
# by side, give different lines. What comes before the first " |" names the
# interpreter for messages ("CPython 3.11.7 at /usr"). Fails when PYTHON does
# not run.
set -euo pipefail
"$1" -c '
import platform, sys
print(platform.python_implementation(), platform.python_version(), "at", sys.base_prefix,
      "|", " ".join(sys.version.split()), "| ABI flags", repr(getattr(sys, "abiflags", "")))
'
