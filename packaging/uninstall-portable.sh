#!/bin/sh
# Removes the portable Keyvio Utility that install.sh installed, from its program folder:
#   sh ~/.local/lib/keyvio-utility/uninstall.sh [--purge] [PROGRAM-FOLDER]
# Only what the install listed in PROGRAM-FOLDER/.keyvio-utility-files is removed: the program's
# files and folders, the link in ~/.local/bin, the menu entry, the icons and the manual page.
# Other files in the program folder stay, and so does the folder then. The settings
# (~/.config/CardUtility) are kept unless --purge is given.
set -eu

marker_name=.keyvio-utility-files
marker_head="# keyvio-utility portable install"

fail() {
    echo "uninstall.sh: $*" >&2
    exit 1
}

purge=no
target=
for arg in "$@"; do
    case $arg in
        --purge) purge=yes ;;
        -*) fail "unknown option $arg (usage: uninstall.sh [--purge] [PROGRAM-FOLDER])" ;;
        *) [ -z "$target" ] || fail "more than one program folder given"; target=$arg ;;
    esac
done
[ -n "$target" ] || target=$(cd "$(dirname "$0")" && pwd)
case $target in
    /*) ;;
    *) target=$(pwd)/$target ;;
esac
marker=$target/$marker_name
if [ ! -f "$marker" ] || [ -L "$marker" ] || [ "$(head -n 1 "$marker")" != "$marker_head" ]; then
    fail "$target holds no install of Keyvio Utility (no $marker_name); nothing was removed"
fi

# The link goes only while it still points at this install's program.
grep '^H ' "$marker" | cut -c3- | while IFS= read -r h; do
    [ -n "$h" ] || continue
    if [ -L "$h" ]; then
        [ "$(readlink "$h")" = "$target/keyvio-utility" ] && rm -f "$h"
    elif [ -f "$h" ]; then
        rm -f "$h"
    fi
done
grep '^F ' "$marker" | cut -c3- | while IFS= read -r f; do
    [ -n "$f" ] || continue
    rm -f "$target/$f"
done
grep '^D ' "$marker" | cut -c3- | LC_ALL=C sort -r | while IFS= read -r d; do
    [ -n "$d" ] || continue
    rmdir "$target/$d" 2>/dev/null || true
done
rm -f "$marker"
if rmdir "$target" 2>/dev/null; then
    echo "Keyvio Utility removed from $target"
else
    echo "Keyvio Utility removed; $target is kept: it holds files that are not the program's"
fi
if [ "$purge" = yes ]; then
    settings=${XDG_CONFIG_HOME:-$HOME/.config}/CardUtility
    rm -rf "$settings"
    echo "Settings removed ($settings)"
else
    echo "Settings kept in ${XDG_CONFIG_HOME:-$HOME/.config}/CardUtility (uninstall.sh --purge removes them)"
fi
