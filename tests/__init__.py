"""Test helpers importable as the package `tests` from the repository root (see tests/oracle.py)."""
