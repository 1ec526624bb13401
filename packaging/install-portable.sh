#!/bin/sh
# Installs the portable Keyvio Utility for the current user, from the folder this script was
# unpacked with:
#   sh install.sh [PROGRAM-FOLDER]
# PROGRAM-FOLDER (default ~/.local/lib/keyvio-utility) receives the program; the program updates
# itself there. A link ~/.local/bin/keyvio-utility, a menu entry, the icons and the manual page
# are added under ~/.local. Running it again over an installed copy replaces that copy.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
data=${XDG_DATA_HOME:-$HOME/.local/share}
target=${1:-$HOME/.local/lib/keyvio-utility}
case $target in
    /*) ;;
    *) target=$(pwd)/$target ;;
esac
bin=$HOME/.local/bin

if [ ! -x "$here/keyvio-utility/keyvio-utility" ]; then
    echo "install.sh: $here/keyvio-utility/keyvio-utility is missing; unpack the whole archive" >&2
    exit 1
fi

# The new copy is put together beside the target and then moved into place, so a failed copy
# leaves an installed one as it was.
parent=$(dirname "$target")
mkdir -p "$parent" "$bin" "$data/applications" "$data/man/man1"
staging=$(mktemp -d "$parent/.keyvio-utility-install.XXXXXX")
trap 'rm -rf "$staging"' EXIT
cp -R "$here/keyvio-utility/." "$staging/"
chmod 755 "$staging"
if [ -e "$target" ]; then
    rm -rf "$target.old"
    mv "$target" "$target.old"
fi
mv "$staging" "$target"
trap - EXIT
rm -rf "$target.old"

ln -sfn "$target/keyvio-utility" "$bin/keyvio-utility"
for icon in "$target"/icons/*/keyvio-utility.png; do
    [ -e "$icon" ] || continue
    size=$(basename "$(dirname "$icon")")
    mkdir -p "$data/icons/hicolor/$size/apps"
    cp "$icon" "$data/icons/hicolor/$size/apps/keyvio-utility.png"
done
sed "s|^Exec=.*|Exec=\"$target/keyvio-utility\"|" "$target/keyvio-utility.desktop" \
    > "$data/applications/keyvio-utility.desktop"
cp "$target/keyvio-utility.1" "$data/man/man1/keyvio-utility.1"

echo "Keyvio Utility installed in $target"
case ":$PATH:" in
    *":$bin:"*) ;;
    *) echo "Add $bin to PATH to start it as keyvio-utility." ;;
esac
