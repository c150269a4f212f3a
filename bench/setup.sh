#!/usr/bin/env bash
# Installs what `make bench` needs beyond the development set-up: the shared
# library Open3D's wheel loads (checked with dpkg, installed with apt-get when
# missing) and the Python peers of bench/requirements.txt, each on its own so a
# peer that cannot be installed is recorded and reported, not fatal.
set -uo pipefail
cd "$(dirname "$0")/.."
system_packages=(libusb-1.0-0 libgomp1)
missing=()
for package in "${system_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}"
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  { "${sudo_cmd[@]}" apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null; } ||
    echo "bench: could not install ${missing[*]}; peers that need them will be reported as skipped"
fi
exec .venv/bin/python bench/install_peers.py bench/results/install.json
