#!/usr/bin/env bash
# Sets up, builds, and runs Keyvio Utility against its built-in simulated card and server:
#   a private pcscd with a virtual reader, the simulated server on the loopback address (HTTPS
#   with a test CA made at start), the program with a temporary settings file pointing at that
#   server, and a simulated card inserted into the reader a few seconds after the program starts.
# Without a display the program runs on Qt's offscreen platform; the status log is written to
# standard error. Everything started here is stopped when the program closes or on Ctrl-C.
# KEYVIO_DEMO_SECONDS=N closes the program by itself after N seconds.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
export BUILD_DIR="${BUILD_DIR:-$here/build}"
bash "$here/scripts/build.sh"
exec bash "$here/scripts/demo.sh"
