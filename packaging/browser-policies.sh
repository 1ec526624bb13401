#!/bin/sh
# The browser policies of the Debian package, put in place and taken away by its maintainer
# scripts (installed as /usr/lib/keyvio-utility/browser-policies):
#   browser-policies configure [PREVIOUS-VERSION]   (postinst configure)
#   browser-policies remove                         (prerm remove)
#   browser-policies purge                          (postrm purge)
# What it put in place is recorded in /var/lib/keyvio-utility/<item> ("state=installed",
# the path, for Firefox the SHA-256 of the file as written, the folders it made), so that only
# the package's own files are ever refreshed or removed, whatever the shipped copies are now:
# - Chromium and Google Chrome: a link in each one's managed-policy folder to the policy shipped
#   in /usr/share/keyvio-utility/chromium. Both go at removal.
# - Firefox reads only the first policies.json it finds (/etc/firefox/policies before its
#   installation's distribution folder), so writing one switches off any other. The package's
#   is written to /etc/firefox/policies only where no policies.json exists in either place;
#   otherwise nothing is written and the lines to add are shown.
# A policy the administrator deleted is not put back at an upgrade ("state=declined"); one the
# administrator changed is theirs from then on.
set -eu

root=${DPKG_ROOT:-}
share=/usr/share/keyvio-utility
state_dir=$root/var/lib/keyvio-utility
chromium_policy=$share/chromium/keyvio-utility.json
firefox_policy=$share/firefox/policies.json
firefox_target=/etc/firefox/policies/policies.json
# Where Firefox looks, in the order it looks.
firefox_places="/etc/firefox/policies/policies.json
/usr/lib/firefox-esr/distribution/policies.json
/usr/lib/firefox/distribution/policies.json"

say() { echo "keyvio-utility: $*" >&2; }

state_get() {  # state_get ITEM KEY
    [ -f "$state_dir/$1" ] || return 0
    sed -n "s/^$2=//p" "$state_dir/$1" | head -n 1
}
state_put() {  # state_put ITEM LINE...
    item=$1
    shift
    mkdir -p "$state_dir"
    printf '%s\n' "$@" >"$state_dir/$item.new"
    mv -f "$state_dir/$item.new" "$state_dir/$item"
}
state_drop() { rm -f "$state_dir/$1"; }

# mkdir -p that prints the folders it made, outermost first.
make_folders() {
    dir=$1 made=
    while [ ! -d "$root$dir" ]; do
        made="$dir $made"
        dir=$(dirname "$dir")
    done
    for d in $made; do mkdir "$root$d" && echo "$d"; done
}
# The folders made for an item, innermost first, while they are empty; the system's own
# folders are never among them.
remove_folders() {
    for d in $(echo "$1" | tr ' ' '\n' | sort -r); do
        case $d in /etc | /etc/opt | /usr | /usr/* | /var | /var/*) continue ;; esac
        rmdir "$root$d" 2>/dev/null || true
    done
}

sha() { sha256sum "$1" | cut -d' ' -f1; }

# ---- a link in a Chromium-style managed-policy folder -------------------------------------------
link_configure() {  # link_configure ITEM PATH PREVIOUS-VERSION
    item=$1 path=$2 previous=$3
    [ "$(state_get "$item" state)" != declined ] || return 0
    if [ -L "$root$path" ] && [ "$(readlink "$root$path")" = "$chromium_policy" ]; then
        [ -n "$(state_get "$item" state)" ] || state_put "$item" state=installed "path=$path"
        return 0
    fi
    if [ -e "$root$path" ] || [ -L "$root$path" ]; then
        [ "$(state_get "$item" state)" != installed ] || state_drop "$item"
        say "$path is not this package's; it is left as it is"
        return 0
    fi
    if [ "$(state_get "$item" state)" = installed ] && [ -n "$previous" ]; then
        state_put "$item" state=declined "path=$path"
        say "$path was removed; it is not put back (remove $state_dir/$item and" \
            "run dpkg-reconfigure keyvio-utility to have it again)"
        return 0
    fi
    made=$(make_folders "$(dirname "$path")")
    ln -s "$chromium_policy" "$root$path"
    state_put "$item" state=installed "path=$path" "made=$(echo "$made" | tr '\n' ' ')"
}

link_remove() {  # link_remove ITEM PATH
    item=$1 path=$2
    [ "$(state_get "$item" state)" = installed ] || return 0
    if [ -L "$root$path" ] && [ "$(readlink "$root$path")" = "$chromium_policy" ]; then
        rm -f "$root$path"
        remove_folders "$(state_get "$item" made)"
    fi
    state_drop "$item"
}

# ---- Firefox's policies.json --------------------------------------------------------------------
firefox_ours() {
    [ "$(state_get firefox state)" = installed ] && [ -f "$root$firefox_target" ] &&
        [ ! -L "$root$firefox_target" ] && [ "$(sha "$root$firefox_target")" = "$(state_get firefox sha256)" ]
}

firefox_write() {  # firefox_write MADE-FOLDERS
    cp "$root$firefox_policy" "$root$firefox_target.keyvio-new"
    chmod 644 "$root$firefox_target.keyvio-new"
    mv -f "$root$firefox_target.keyvio-new" "$root$firefox_target"
    state_put firefox state=installed "path=$firefox_target" \
        "sha256=$(sha "$root$firefox_target")" "made=$1"
}

firefox_configure() {  # firefox_configure PREVIOUS-VERSION
    previous=$1
    [ -f "$root$firefox_policy" ] || return 0
    [ "$(state_get firefox state)" != declined ] || return 0
    if firefox_ours; then
        # Refreshed with this version's copy (a new fail-over host reaches Firefox too).
        cmp -s "$root$firefox_policy" "$root$firefox_target" ||
            firefox_write "$(state_get firefox made)"
        return 0
    fi
    if [ "$(state_get firefox state)" = installed ]; then
        if [ -e "$root$firefox_target" ] || [ -L "$root$firefox_target" ]; then
            state_drop firefox
            say "$firefox_target was changed by an administrator; it is left as it is"
            return 0
        fi
        if [ -n "$previous" ]; then
            state_put firefox state=declined "path=$firefox_target"
            say "$firefox_target was removed; it is not put back (remove $state_dir/firefox" \
                "and run dpkg-reconfigure keyvio-utility to have it again)"
            return 0
        fi
        state_drop firefox
    fi
    for place in $firefox_places; do
        if [ -e "$root$place" ] || [ -L "$root$place" ]; then
            say "Firefox reads its policies from $place, which is not this package's; nothing" \
                "was written there, since a second policies.json would switch off the one" \
                "that exists. To let the card server's page reach Keyvio Utility without" \
                "Firefox asking, add the entries of $firefox_policy to the \"policies\" of $place."
            return 0
        fi
    done
    made=$(make_folders "$(dirname "$firefox_target")")
    firefox_write "$(echo "$made" | tr '\n' ' ')"
}

firefox_remove() {
    if firefox_ours; then
        rm -f "$root$firefox_target"
        remove_folders "$(state_get firefox made)"
    fi
    [ "$(state_get firefox state)" = declined ] || state_drop firefox
}

case ${1:-} in
    configure)
        previous=${2:-}
        link_configure chromium /etc/chromium/policies/managed/keyvio-utility.json "$previous"
        link_configure chrome /etc/opt/chrome/policies/managed/keyvio-utility.json "$previous"
        firefox_configure "$previous"
        ;;
    remove)
        # The two Chromium-style links go together; Firefox's file goes while it is ours.
        link_remove chromium /etc/chromium/policies/managed/keyvio-utility.json
        link_remove chrome /etc/opt/chrome/policies/managed/keyvio-utility.json
        firefox_remove
        ;;
    purge)
        rm -rf "$state_dir"
        ;;
    *)
        echo "usage: browser-policies configure [PREVIOUS-VERSION] | remove | purge" >&2
        exit 2
        ;;
esac
exit 0
