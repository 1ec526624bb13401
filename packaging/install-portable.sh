#!/bin/sh
# Installs the portable Keyvio Utility for the current user, from the folder this script was
# unpacked with:
#   sh install.sh [PROGRAM-FOLDER]
# PROGRAM-FOLDER (default ~/.local/lib/keyvio-utility) receives the program; the program updates
# itself there. A link ~/.local/bin/keyvio-utility, a menu entry, the icons and the manual page
# are added under ~/.local.
#
# The program folder must be empty (or not exist yet) or hold an earlier install: the install
# writes the list of every file it made, in the folder and outside it, to
# PROGRAM-FOLDER/.keyvio-utility-files. Any other folder is refused and nothing is changed; an
# earlier install's files are replaced, files that are not the program's are left alone.
# uninstall.sh in the program folder removes exactly what the list names.
set -eu

marker_name=.keyvio-utility-files
marker_head="# keyvio-utility portable install"

fail() {
    echo "install.sh: $*" >&2
    exit 1
}

here=$(cd "$(dirname "$0")" && pwd)
src=$here/keyvio-utility
[ -n "${HOME:-}" ] || fail "HOME is not set"
data=${XDG_DATA_HOME:-$HOME/.local/share}
target=${1:-$HOME/.local/lib/keyvio-utility}
case $target in
    /*) ;;
    *) target=$(pwd)/$target ;;
esac
# Trailing slashes and "." parts make no difference to what is installed where.
while :; do
    case $target in
        */) [ "$target" = / ] && break; target=${target%/} ;;
        */.) target=${target%/.} ;;
        *) break ;;
    esac
done
bin=$HOME/.local/bin
nl='
'
case $target$data$bin in
    *"$nl"*) fail "a folder name with a line break cannot be installed to" ;;
esac

[ -x "$src/keyvio-utility" ] || fail "$src/keyvio-utility is missing; unpack the whole archive"

# ---- what the folder holds --------------------------------------------------------------------
marker=$target/$marker_name
if [ -L "$target" ] || { [ -e "$target" ] && [ ! -d "$target" ]; }; then
    fail "$target is not a folder; nothing was installed"
fi
# The files of the new version, relative to the program folder (uninstall.sh is one of them).
files=$(cd "$src" && find . -type f ! -name "$marker_name" | sed 's|^\./||' | LC_ALL=C sort)
dirs=$(cd "$src" && find . -mindepth 1 -type d | sed 's|^\./||' | LC_ALL=C sort)
previous=
legacy=no
if [ -d "$target" ]; then
    if [ -f "$marker" ] && [ ! -L "$marker" ] && [ "$(head -n 1 "$marker")" = "$marker_head" ]; then
        previous=$marker
    elif [ -n "$(ls -A "$target")" ]; then
        # An install made before the list was kept is recognised by holding nothing but files
        # and folders of the program's names; its list is made up from what it holds.
        unknown=$(cd "$target" && find . -mindepth 1 ! -type d ! -type f | head -n 1)
        present=$(cd "$target" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort)
        while IFS= read -r p; do
            [ -z "$p" ] || printf '%s\n%s\n' "$files" "$dirs" | grep -qxF -- "$p" || unknown=$p
        done <<EOF
$present
EOF
        if [ -n "$unknown" ]; then
            fail "$target is not empty and holds no earlier install of Keyvio Utility" \
                "(no $marker_name); nothing was installed. Choose an empty or new folder."
        fi
        legacy=yes
        previous=$(mktemp "${TMPDIR:-/tmp}/keyvio-utility-files.XXXXXX")
        trap 'rm -f "$previous"' EXIT
        {
            echo "$marker_head"
            (cd "$target" && find . -mindepth 1 -type d | sed 's|^\./|D |')
            (cd "$target" && find . -type f | sed 's|^\./|F |')
        } >"$previous"
    fi
fi

# Listed paths of the earlier install: "F name" (a file in the folder), "D name" (a folder in
# it), "H path" (a file or link outside it).
listed() {  # listed KIND PATH: true when the earlier install made it
    [ -n "$previous" ] && grep -qxF -- "$1 $2" "$previous"
}


# A file of the new version whose name a file of the user's own already takes in the folder.
taken=
while IFS= read -r f; do
    [ -n "$f" ] || continue
    if [ -e "$target/$f" ] || [ -L "$target/$f" ]; then
        listed F "$f" || taken="$taken $target/$f"
    fi
done <<EOF
$files
EOF
[ -z "$taken" ] || fail "these are not files of an earlier install:$taken; nothing was installed"

# ---- the pieces outside the folder --------------------------------------------------------------
link=$bin/keyvio-utility
entry=$data/applications/keyvio-utility.desktop
manpage=$data/man/man1/keyvio-utility.1

# The desktop entry's Exec value for the program's path: the argument in double quotes with
# `"`, `` ` ``, `$` and `\` escaped by a backslash, every backslash of that escaped again as the
# file's string values need, and `%` doubled (field codes).
desktop_exec() {
    KEYVIO_EXEC_PATH=$1 awk 'BEGIN {
        p = ENVIRON["KEYVIO_EXEC_PATH"]; out = ""
        for (i = 1; i <= length(p); i++) {
            c = substr(p, i, 1)
            if (c == "\\") out = out "\\\\\\\\"
            else if (c == "\"" || c == "`" || c == "$") out = out "\\\\" c
            else if (c == "%") out = out "%%"
            else out = out c
        }
        printf "\"%s\"", out
    }'
}
entry_text() {
    exec_value=$(desktop_exec "$target/keyvio-utility")
    while IFS= read -r line || [ -n "$line" ]; do
        case $line in
            Exec=*) printf 'Exec=%s\n' "$exec_value" ;;
            *) printf '%s\n' "$line" ;;
        esac
    done <"$src/keyvio-utility.desktop"
}

# Each outside piece: "H path" lines to come, and the refusals for names taken by other files.
outside=
add_outside() {  # add_outside PATH SAME: SAME is yes when the existing file is as ours would be
    if [ -e "$1" ] || [ -L "$1" ]; then        # "ours": a file the earlier install listed
        [ "$2" = yes ] || { [ "$2" = no ] && { listed H "$1" || [ "$legacy" = yes ]; }; } ||
            taken="$taken $1"
    fi
    outside="$outside$1$nl"
}
# The link is ours while it is a link the earlier install made or one to this program; a file
# the user put in its place is not.
same_link=never
if [ -L "$link" ]; then
    same_link=no
    [ "$(readlink "$link")" = "$target/keyvio-utility" ] && same_link=yes
fi
add_outside "$link" "$same_link"
same=no
[ -f "$entry" ] && entry_text | cmp -s - "$entry" && same=yes
add_outside "$entry" "$same"
same=no
[ -f "$manpage" ] && cmp -s "$src/keyvio-utility.1" "$manpage" && same=yes
add_outside "$manpage" "$same"
icons=
for icon in "$src"/icons/*/keyvio-utility.png; do
    [ -e "$icon" ] || continue
    size=$(basename "$(dirname "$icon")")
    dest=$data/icons/hicolor/$size/apps/keyvio-utility.png
    same=no
    [ -f "$dest" ] && cmp -s "$icon" "$dest" && same=yes
    add_outside "$dest" "$same"
    icons="$icons$size$nl"
done
[ -z "$taken" ] || fail "these files are not from an earlier install of Keyvio Utility:$taken;" \
    "nothing was installed"

# ---- install --------------------------------------------------------------------------------
# The new files are copied into a folder inside the target first and then renamed into place one
# by one, so a failed copy changes nothing the user had.
mkdir -p "$target"
chmod u+rwx "$target"
staging=$(mktemp -d "$target/.keyvio-utility-install.XXXXXX")
if [ "$legacy" = yes ]; then
    trap 'rm -rf "$staging" "$previous"' EXIT
else
    trap 'rm -rf "$staging"' EXIT
fi
cp -R "$src/." "$staging/"
rm -f "$staging/$marker_name"
new_list=$staging/$marker_name
{
    echo "$marker_head"
    printf '%s\n' "$dirs" | sed '/^$/d; s/^/D /'
    printf '%s\n' "$files" | sed '/^$/d; s/^/F /'
    printf '%s' "$outside" | sed '/^$/d; s/^/H /'
} >"$new_list"

# Folders first, then each file replaces the earlier one in one step.
printf '%s\n' "$dirs" | while IFS= read -r d; do
    [ -z "$d" ] || mkdir -p "$target/$d"
done
printf '%s\n' "$files" | while IFS= read -r f; do
    [ -z "$f" ] || mv -f "$staging/$f" "$target/$f"
done
# Files and folders of the earlier install that the new version no longer has.
if [ -n "$previous" ]; then
    grep '^F ' "$previous" | cut -c3- | while IFS= read -r f; do
        grep -qxF -- "F $f" "$new_list" || rm -f "$target/$f"
    done
    grep '^D ' "$previous" | cut -c3- | LC_ALL=C sort -r | while IFS= read -r d; do
        grep -qxF -- "D $d" "$new_list" || rmdir "$target/$d" 2>/dev/null || true
    done
    grep '^H ' "$previous" | cut -c3- | while IFS= read -r h; do
        grep -qxF -- "H $h" "$new_list" || rm -f "$h"
    done
fi
mv -f "$new_list" "$marker"
rm -rf "$staging"
[ "$legacy" = no ] || rm -f "$previous"
trap - EXIT

mkdir -p "$bin" "$data/applications" "$data/man/man1"
ln -sfn "$target/keyvio-utility" "$link.keyvio-new"
mv -f "$link.keyvio-new" "$link"
printf '%s' "$icons" | while IFS= read -r size; do
    [ -n "$size" ] || continue
    mkdir -p "$data/icons/hicolor/$size/apps"
    cp "$target/icons/$size/keyvio-utility.png" "$data/icons/hicolor/$size/apps/keyvio-utility.png"
done
entry_text >"$entry.keyvio-new"
mv -f "$entry.keyvio-new" "$entry"
cp "$target/keyvio-utility.1" "$manpage"

echo "Keyvio Utility installed in $target"
echo "To remove it: sh \"$target/uninstall.sh\""
case ":$PATH:" in
    *":$bin:"*) ;;
    *) echo "Add $bin to PATH to start it as keyvio-utility." ;;
esac
