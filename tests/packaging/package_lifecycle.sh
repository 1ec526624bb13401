#!/usr/bin/env bash
# The Debian package installed as an administrator installs it: dpkg -i of the package CPack
# built, an upgrade to the same package repacked as the next version (with one more host in its
# browser policies), remove and purge, all inside a private mount namespace whose /etc, /usr,
# /opt and /var are overlays on a private tmpfs (nothing reaches the host). One case per
# arrangement of administrators' files; in each, the administrator's files are never changed,
# the package's own browser policies are where they switch off nothing, refreshed at the
# upgrade and gone at removal, and nothing of the package is left after purge.
#   package_lifecycle.sh DEB | BUILD-FOLDER   (a build folder: its package is made with cpack)
# Needs root; exits 77 (skipped) without it.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
if [ -d "$1" ]; then
    made=$(mktemp -d /tmp/keyvio-package-deb.XXXXXX)
    trap 'rm -rf "$made"' EXIT
    cpack -G DEB --config "$1/CPackConfig.cmake" -B "$made" >"$made/cpack.log" 2>&1 ||
        { cat "$made/cpack.log"; exit 1; }
    set -- "$(ls "$made"/*.deb)"
    unshare --mount --pid --fork --mount-proc env KEYVIO_PACKAGE_NAMESPACE=1 bash "$0" "$@"
    exit
fi
deb=$(readlink -f "$1")
if [ -z "${KEYVIO_PACKAGE_NAMESPACE:-}" ]; then
    exec unshare --mount --pid --fork --mount-proc env KEYVIO_PACKAGE_NAMESPACE=1 bash "$0" "$@"
fi

# ---- inside the private namespaces ------------------------------------------------------------
work=$(mktemp -d /tmp/keyvio-package.XXXXXX)
trap 'cd /; umount -R "$work/ov" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/ov"
mount -t tmpfs tmpfs "$work/ov"
failures=0
fail() { echo "FAIL [$case]: $*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
    local what=$1
    shift
    "$@" || fail "$what"
}

# The next version: the same package with a higher version and one more host in its policies.
version=$(dpkg-deb -f "$deb" Version)
next_version=${version%.*}.$((${version##*.} + 1))
mkdir "$work/next"
dpkg-deb -R "$deb" "$work/next/root"
sed -i "s/^Version: .*/Version: $next_version/" "$work/next/root/DEBIAN/control"
for f in "$work/next/root/usr/share/keyvio-utility/chromium/keyvio-utility.json" \
         "$work/next/root/usr/share/keyvio-utility/firefox/policies.json"; do
    [ -f "$f" ] && sed -i 's|"cards.keyvio.example"|"cards.keyvio.example", "cards9.keyvio.example"|; s|"https://cards.keyvio.example"|"https://cards.keyvio.example", "https://cards9.keyvio.example"|' "$f"
done
dpkg-deb --root-owner-group -b "$work/next/root" "$work/next.deb" >/dev/null
next=$work/next.deb

chromium=/etc/chromium/policies/managed/keyvio-utility.json
chrome=/etc/opt/chrome/policies/managed/keyvio-utility.json
firefox=/etc/firefox/policies/policies.json
esr=/usr/lib/firefox-esr/distribution/policies.json
admin='{"policies": {"Homepage": {"URL": "https://intranet.example", "Locked": true}}}'

# Fresh overlays over the machine's folders for each case.
fresh_root() {
    local d n=$1
    for d in etc usr opt var; do
        mkdir -p "$work/ov/$n/$d/upper" "$work/ov/$n/$d/work"
        mount -t overlay overlay \
            -o "lowerdir=/$d,upperdir=$work/ov/$n/$d/upper,workdir=$work/ov/$n/$d/work" "/$d"
    done
    # Whatever the host has, the package starts from a machine without it.
    dpkg -P keyvio-utility >/dev/null 2>&1 || true
    rm -rf /etc/chromium/policies /etc/opt/chrome /etc/firefox /var/lib/keyvio-utility "$esr"
    mkdir -p /etc/opt
}
leave_root() {
    local d
    for d in var opt usr etc; do umount -l "/$d"; done
}
dpkg_run() {  # dpkg_run LOG ARGS...: dpkg quietly, its output kept
    local log=$1
    shift
    dpkg --force-depends "$@" >"$work/$log" 2>&1 || { fail "dpkg $* failed"; cat "$work/$log"; }
}
has() { grep -q -- "$2" "$1"; }
same() { [ "$(cat "$1" 2>/dev/null)" = "$2" ]; }
links_to_share() { [ -L "$1" ] && [ "$(readlink "$1")" = /usr/share/keyvio-utility/chromium/keyvio-utility.json ]; }
nothing_left() {
    check "no Chromium link after removal" test ! -e "$chromium" -a ! -L "$chromium"
    check "no Chrome link after removal" test ! -e "$chrome" -a ! -L "$chrome"
    check "/etc/opt kept" test -d /etc/opt
}

# ---- the cases --------------------------------------------------------------------------------
case="no administrator's files"
fresh_root 1
dpkg_run install.log -i "$deb"
check "Firefox policy written where none was" has "$firefox" '"cards.keyvio.example"'
check "Chromium link made" links_to_share "$chromium"
check "Chrome link made" links_to_share "$chrome"
check "Chromium's managed policy readable through the link" has "$chromium" LocalNetworkAccessAllowedForUrls
dpkg_run upgrade.log -i "$next"
check "Firefox policy refreshed at the upgrade" has "$firefox" cards9.keyvio.example
check "Chromium policy refreshed at the upgrade" has "$chromium" cards9.keyvio.example
dpkg_run remove.log -r keyvio-utility
check "Firefox policy gone at removal" test ! -e "$firefox"
check "no empty /etc/firefox left" test ! -e /etc/firefox
nothing_left
dpkg_run purge.log -P keyvio-utility
check "no record left after purge" test ! -e /var/lib/keyvio-utility
check "/etc/opt kept after purge" test -d /etc/opt
leave_root

case="an administrator's policies.json in Firefox's distribution folder"
fresh_root 2
mkdir -p "$(dirname "$esr")"
echo "$admin" >"$esr"
dpkg_run install.log -i "$deb"
check "no /etc policies.json that would switch off the administrator's" test ! -e "$firefox"
check "postinst names the administrator's file" has "$work/install.log" "$esr"
check "postinst says what to add" has "$work/install.log" "add the entries of"
dpkg_run upgrade.log -i "$next"
check "still none after the upgrade" test ! -e "$firefox"
dpkg_run remove.log -r keyvio-utility
dpkg_run purge.log -P keyvio-utility
check "administrator's file unchanged" same "$esr" "$admin"
nothing_left
leave_root

case="an administrator's /etc/firefox/policies/policies.json and Chrome policy"
fresh_root 3
mkdir -p "$(dirname "$firefox")" "$(dirname "$chrome")"
echo "$admin" >"$firefox"
echo "$admin" >"$chrome"
dpkg_run install.log -i "$deb"
check "postinst names the administrator's Firefox file" has "$work/install.log" "$firefox"
check "Chromium link made beside them" links_to_share "$chromium"
dpkg_run upgrade.log -i "$next"
dpkg_run remove.log -r keyvio-utility
dpkg_run purge.log -P keyvio-utility
check "administrator's Firefox file unchanged" same "$firefox" "$admin"
check "administrator's Chrome file unchanged" same "$chrome" "$admin"
check "no Chromium link after removal" test ! -e "$chromium" -a ! -L "$chromium"
leave_root

case="the administrator deletes the package's policies"
fresh_root 4
dpkg_run install.log -i "$deb"
rm -f "$firefox" "$chromium"
dpkg_run upgrade.log -i "$next"
check "deleted Firefox policy not put back at the upgrade" test ! -e "$firefox"
check "deleted Chromium link not put back at the upgrade" test ! -e "$chromium" -a ! -L "$chromium"
check "Chrome link kept" links_to_share "$chrome"
dpkg_run remove.log -r keyvio-utility
nothing_left
dpkg_run purge.log -P keyvio-utility
check "no record left after purge" test ! -e /var/lib/keyvio-utility
leave_root

case="the administrator edits the package's Firefox policy"
fresh_root 5
dpkg_run install.log -i "$deb"
echo "$admin" >"$firefox"
dpkg_run upgrade.log -i "$next"
check "edited Firefox policy kept at the upgrade" same "$firefox" "$admin"
dpkg_run remove.log -r keyvio-utility
dpkg_run purge.log -P keyvio-utility
check "edited Firefox policy kept at removal and purge" same "$firefox" "$admin"
nothing_left
leave_root

case="an administrator's Chromium policies, one under the package's name"
fresh_root 7
mkdir -p "$(dirname "$chromium")"
echo "$admin" >"$chromium"
echo "$admin" >"$(dirname "$chromium")/admin.json"
dpkg_run install.log -i "$deb"
check "postinst says the Chromium name is taken" has "$work/install.log" "$chromium is not this package's"
check "Chrome link made" links_to_share "$chrome"
dpkg_run upgrade.log -i "$next"
dpkg_run remove.log -r keyvio-utility
dpkg_run purge.log -P keyvio-utility
check "administrator's Chromium file under the package's name unchanged" same "$chromium" "$admin"
check "administrator's other Chromium file unchanged" same "$(dirname "$chromium")/admin.json" "$admin"
check "no Chrome link after removal" test ! -e "$chrome" -a ! -L "$chrome"
check "/etc/opt kept" test -d /etc/opt
leave_root

case="remove, then install again"
fresh_root 6
dpkg_run install.log -i "$deb"
dpkg_run remove.log -r keyvio-utility
dpkg_run install2.log -i "$next"
check "Firefox policy written again" has "$firefox" cards9.keyvio.example
check "Chromium link made again" links_to_share "$chromium"
dpkg_run purge.log -P keyvio-utility
check "Firefox policy gone at purge" test ! -e "$firefox"
nothing_left
leave_root

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all package cases passed"
