"""Installs each line of bench/requirements.txt into the running interpreter's
environment, one line at a time, and records which could not be installed.

A line "a|b" means: try a, and b if a fails. The outcome is written as JSON to
the path given as the first argument: {"installed": {name: version},
"failed": {line: reason}}. Packages already present are not reinstalled.
"""

import importlib.metadata
import json
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def installed_version(name: str) -> str | None:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return None


def pip_install(name: str) -> str | None:
    """Returns None on success, else the last lines of pip's output."""
    proc = subprocess.run(
        [sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", name],
        capture_output=True, text=True,
    )
    if proc.returncode == 0:
        return None
    tail = (proc.stderr or proc.stdout).strip().splitlines()[-3:]
    return " / ".join(line.strip() for line in tail) or f"pip exited with {proc.returncode}"


def main() -> int:
    out_path = Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "results" / "install.json"
    outcome: dict = {"installed": {}, "failed": {}}
    for raw in (HERE / "requirements.txt").read_text().splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        reasons = []
        for name in line.split("|"):
            version = installed_version(name)
            if version is None:
                reason = pip_install(name)
                if reason is not None:
                    reasons.append(f"{name}: {reason}")
                    continue
                version = installed_version(name)
            outcome["installed"][name] = version
            break
        else:
            outcome["failed"][line] = "; ".join(reasons)
            print(f"bench: could not install {line}: {outcome['failed'][line]}", file=sys.stderr)
    out_path.parent.mkdir(parents=True, exist_ok=True)
    out_path.write_text(json.dumps(outcome, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
