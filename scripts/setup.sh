#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: packages already present are skipped, so a second run takes a moment.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build pkg-config git
    qt6-base-dev libgl-dev
    libpcsclite-dev pcscd vsmartcard-vpcd
    libssl-dev openssl libcurl4-openssl-dev
    libcpp-httplib-dev libsimpleini-dev libpugixml-dev libzip-dev zlib1g-dev
    nlohmann-json3-dev
    libgtest-dev libgmock-dev
    clang libclang-rt-14-dev
    xvfb xauth procps
    dbus lintian dpkg-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    echo "setup: installing ${missing[*]}" >&2
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The YUI script served to the card-manager page comes from npm (never committed).
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/package.json" ] && [ ! -d "$here/node_modules/yui2" ]; then
    (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi
