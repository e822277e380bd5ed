#!/usr/bin/env bash
# Installs every Debian package that building, testing and running olvex
# needs. Idempotent: when everything is present it only checks and returns.
set -euo pipefail

# Each file under scripts/packages.d lists packages, one or more a line;
# '#' starts a comment.
packages=()
for f in "$(dirname "$0")"/packages.d/*.txt; do
  while read -r line; do
    line=${line%%#*}
    for p in $line; do packages+=("$p"); done
  done < "$f"
done

# One dpkg-query for the whole list (one a package took most of a minute);
# a package it does not know is missing too.
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
declare -A installed=()
while read -r name status; do
  if [[ $status == "install ok installed" ]]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [[ -z ${installed[$p]:-} ]]; then missing+=("$p"); fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
