#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Quick when everything is already present: dpkg is asked first, apt only for what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev ca-certificates curl
  libsodium-dev libssl-dev libicu-dev libbrotli-dev nlohmann-json3-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  xvfb xauth x11-utils xdotool wmctrl openbox imagemagick openssl minisign
  dbus-x11 at-spi2-core python3
  desktop-file-utils appstream xdg-utils dpkg-dev file
)

# How long to wait for another installation (an update running in the background, another
# terminal) to let go of the package manager's lock.
lock_wait=600

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

say() { echo "bootstrap: $*" >&2; }

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  # sudo may ask for a password on a terminal; without one it must work without asking.
  if command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || { [ -t 0 ] && sudo -v; }; }; then
    sudo_cmd=(sudo)
  else
    say "these packages are missing: ${missing[*]}"
    say "installing them needs root, and sudo is not available to this user. As root, run:"
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    say "then run this script again."
    exit 1
  fi
fi

# Runs apt-get; while another installation (an update running in the background, another
# terminal) holds the package manager's lock, waits for it, at most lock_wait seconds.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
run_apt() {
  local waited=0 status holder
  while :; do
    status=0
    "${sudo_cmd[@]}" apt-get -q "$@" 2>"$errors" || status=$?
    if [ "$status" -ne 0 ] && grep -q -e 'Could not get lock' -e 'Unable to lock' -e 'Unable to acquire' "$errors" &&
       [ "$waited" -lt "$lock_wait" ]; then
      if [ "$waited" -eq 0 ]; then
        holder=$(grep -o -m 1 'process [0-9]* ([^)]*)' "$errors" || echo "another process")
        say "another installation ($holder) holds the package manager's lock;"
        say "waiting for it to finish, at most ${lock_wait} s"
      fi
      sleep 5
      waited=$((waited + 5))
      continue
    fi
    cat "$errors" >&2
    if [ "$status" -eq 0 ] && [ "$waited" -gt 0 ]; then say "the lock was free after ${waited} s"; fi
    if [ "$status" -ne 0 ] && [ "$waited" -ge "$lock_wait" ]; then
      say "the package manager was still busy after ${lock_wait} s; run this script again once the other installation has finished"
    fi
    return "$status"
  done
}

say "installing ${#missing[@]} missing packages with apt-get: ${missing[*]}"
say "on a minimal system that is about 500 MB to download and 1.6 GB on disk, some minutes"
export DEBIAN_FRONTEND=noninteractive
say "updating the package lists"
run_apt update
say "downloading and installing (one line per step)"
run_apt install -y --no-install-recommends "${missing[@]}"
say "done"
