#!/usr/bin/env bash
# Installs the named Debian packages that are missing, saying which. Concurrent callers (the test
# stages run side by side) take turns: apt and dpkg allow one at a time.
set -euo pipefail
missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
[ -z "$(missing "$@")" ] && exit 0
sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
exec 9>"${TMPDIR:-/tmp}/velmora-install-packages.lock"
flock 9
mapfile -t wanted < <(missing "$@")  # again: another caller may have installed them meanwhile
[ ${#wanted[@]} -eq 0 ] && exit 0
echo "setup: installing ${wanted[*]}"
$sudo_cmd apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${wanted[@]}" >/dev/null
