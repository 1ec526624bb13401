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
    libgtest-dev libgmock-dev librapidcheck-dev faketime libboost-dev
    clang libclang-rt-14-dev
    xvfb xauth procps curl libx11-dev
    nodejs
    chromium chromium-driver libnss3-tools firefox-esr iproute2 util-linux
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

# The YUI script served to the card-manager page comes from npm (never committed): the package
# yui2 2.9.0 is installed into node_modules/, where the build joins its files.
here="$(cd "$(dirname "$0")/.." && pwd)"
if ! command -v npm >/dev/null 2>&1; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends npm
fi
if [ ! -f "$here/node_modules/yui2/build/connection/connection-min.js" ]; then
    (cd "$here" && npm install --no-save --no-package-lock --no-audit --no-fund --loglevel=error \
        --prefix "$here" yui2@2.9.0)
fi
