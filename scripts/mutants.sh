#!/usr/bin/env bash
# The mutation run: puts each mutant of tests/mutants/ (one small, realistic fault) into a scratch
# copy of the tree, one at a time, builds only what the tests covering it need and runs those
# tests. A mutant is "caught" when a covering test fails, "SURVIVED" when all of them pass and
# "BROKEN" when it cannot be tried (its text is not found exactly once in its file, it does not
# compile, no covering test exists, or the covering tests fail without it). Prints a table and
# exits non-zero when any mutant survived or broke.
#
#   bash scripts/mutants.sh [--quick N] [--no-baseline] [name...]
#
#   name          mutants to run (file names in tests/mutants/ without ".mutant"); default all
#   --quick N     N mutants spread evenly over the sorted list (the same N always give the
#                 same ones)
#   --no-baseline do not first run each set of covering tests on the unchanged tree
#
# A mutant file holds lines "key: value" (blank lines and lines starting with # are skipped):
#   file:    the source file, from the top of the tree
#   find:    exact text of one line (or part of it); it must occur exactly once in the file
#   find+:   a further line of the text to find (the lines are joined with line breaks)
#   replace: what it becomes (find/replace may be repeated: applied in order)
#   replace+: a further line of the replacement
#   tests:   the ctest -R regular expression of the covering tests
#   targets: (optional) test executables to build besides those the covering tests already
#            name (needed the first time, before the scratch build has built them)
#   why:     the developer's mistake the mutant stands for
#
# The scratch copy and its build live in $KEYVIO_MUTANTS_DIR (default build-mutants/ in the
# tree); the build is reused from run to run. Jobs: $MUTANTS_JOBS (default 4).
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
work="${KEYVIO_MUTANTS_DIR:-$here/build-mutants}"
tree="$work/tree"
build="$work/build"
jobs="${MUTANTS_JOBS:-4}"
mutants_dir="$here/tests/mutants"

quick=0
baseline=1
names=()
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) quick="${2:?--quick needs a number}"; shift 2 ;;
        --no-baseline) baseline=0; shift ;;
        -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
        -*) echo "mutants: unknown option $1" >&2; exit 2 ;;
        *) names+=("$1"); shift ;;
    esac
done

if [ ${#names[@]} -eq 0 ]; then
    mapfile -t names < <(cd "$mutants_dir" && ls -1 *.mutant | sed 's/\.mutant$//' | LC_ALL=C sort)
fi
if [ "$quick" -gt 0 ] && [ "$quick" -lt ${#names[@]} ]; then
    picked=()
    total=${#names[@]}
    for ((i = 0; i < quick; i++)); do picked+=("${names[$((i * total / quick))]}"); done
    names=("${picked[@]}")
fi

# One field of a mutant file (all values of a repeated key, one per line).
field() {
    python3 - "$1" "$2" <<'EOF'
import sys
path, key = sys.argv[1], sys.argv[2]
for line in open(path, encoding="utf-8"):
    line = line.rstrip("\n")
    if not line.strip() or line.lstrip().startswith("#"):
        continue
    k, sep, v = line.partition(":")
    if sep and k.strip() == key:
        print(v[1:] if v.startswith(" ") else v)
EOF
}

# Applies the mutant to the scratch tree; exit 3 with the reason when a text is not found
# exactly once.
apply_mutant() {
    python3 - "$1" "$tree" <<'EOF'
import sys
path, tree = sys.argv[1], sys.argv[2]
target, pairs, key_find = None, [], None
for line in open(path, encoding="utf-8"):
    line = line.rstrip("\n")
    if not line.strip() or line.lstrip().startswith("#"):
        continue
    k, sep, v = line.partition(":")
    if not sep:
        continue
    k, v = k.strip(), (v[1:] if v.startswith(" ") else v)
    if k == "file":
        target = v
    elif k == "find":
        key_find = v
    elif k == "find+" and key_find is not None:
        key_find += "\n" + v
    elif k == "replace":
        if key_find is None:
            print("replace without find"); sys.exit(3)
        pairs.append((key_find, v)); key_find = None
    elif k == "replace+" and pairs:
        pairs[-1] = (pairs[-1][0], pairs[-1][1] + "\n" + v)
if not target or not pairs or key_find is not None:
    print("needs file and find/replace pairs"); sys.exit(3)
full = tree + "/" + target
try:
    text = open(full, encoding="utf-8").read()
except OSError as e:
    print(f"{target}: {e.strerror}"); sys.exit(3)
for find, replace in pairs:
    n = text.count(find)
    if n != 1:
        print(f"{target}: found {n} times: {find.strip()}"); sys.exit(3)
    text = text.replace(find, replace)
open(full, "w", encoding="utf-8").write(text)
EOF
}

# The test executables (target names) of the built tests matching a regular expression.
test_targets() {
    ctest --test-dir "$build" -N -R "$1" --show-only=json-v1 2>/dev/null | python3 -c '
import json, os, sys
d = json.load(sys.stdin)
dirs = sys.argv[1] + "/tests/"
seen = set()
for t in d.get("tests", []):
    for part in t.get("command", []) or []:
        if part.startswith(dirs) and part not in seen:
            seen.add(part)
            print(os.path.basename(part))
' "$build"
}

# Makes the scratch tree hold the source tree's files (tracked and new, not ignored): a file is
# copied only when its content differs, so that its time stamp changes only then and the reused
# build rebuilds just what a mutant (or its undoing) touched.
sync_tree() {
    mkdir -p "$tree"
    (cd "$here" && git ls-files -co --exclude-standard -z) | python3 -c '
import os, shutil, sys
src, dst = sys.argv[1], sys.argv[2]
for rel in sys.stdin.buffer.read().decode().split("\0"):
    if not rel:
        continue
    a, b = os.path.join(src, rel), os.path.join(dst, rel)
    if not os.path.isfile(a) or os.path.islink(a):
        continue
    with open(a, "rb") as f:
        data = f.read()
    try:
        with open(b, "rb") as f:
            if f.read() == data:
                continue
    except OSError:
        pass
    os.makedirs(os.path.dirname(b), exist_ok=True)
    with open(b, "wb") as f:
        f.write(data)
    shutil.copymode(a, b)
' "$here" "$tree"
    [ -e "$tree/node_modules" ] || { [ -d "$here/node_modules" ] && ln -s "$here/node_modules" "$tree/node_modules"; }
}

# Builds what the covering tests need: the named targets and the executables of the tests the
# expression already matches.
build_for() {
    local regex="$1"
    shift
    local targets=("$@")
    mapfile -t -O ${#targets[@]} targets < <(test_targets "$regex")
    [ ${#targets[@]} -gt 0 ] || return 4
    cmake --build "$build" -j"$jobs" --target "${targets[@]}" >"$work/build.log" 2>&1 || return 5
    # The listing is complete only once the executables exist: build any it adds.
    local again=()
    mapfile -t again < <(test_targets "$regex")
    local missing=()
    for t in "${again[@]}"; do
        [[ " ${targets[*]} " == *" $t "* ]] || missing+=("$t")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        cmake --build "$build" -j"$jobs" --target "${missing[@]}" >>"$work/build.log" 2>&1 || return 5
    fi
    [ ${#again[@]} -gt 0 ] || return 4
}

# Runs the covering tests; prints "passed", "failed N" or "timeout N".
run_tests() {
    local log="$1" regex="$2"
    (cd "$build" && QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$(mktemp -d)" \
        ctest -R "$regex" -j"$jobs" --output-on-failure >"$log" 2>&1)
    local rc=$?
    if [ $rc -eq 0 ]; then echo passed; return; fi
    local failed timeouts
    failed=$(grep -cE '^\s*[0-9]+ - .*\((Failed|SEGFAULT|Child aborted|Subprocess aborted|Exception|Timeout|Not Run)' "$log")
    timeouts=$(grep -cE '^\s*[0-9]+ - .*\(Timeout\)' "$log")
    if [ "$timeouts" -gt 0 ]; then echo "timeout $failed"; else echo "failed $failed"; fi
}

sync_tree
if [ ! -f "$build/CMakeCache.txt" ]; then
    gen=()
    command -v ninja >/dev/null && gen=(-G Ninja)
    cmake -S "$tree" -B "$build" "${gen[@]}" -DKEYVIO_WERROR=OFF >"$work/configure.log" 2>&1 ||
        { echo "mutants: configure failed, see $work/configure.log" >&2; exit 2; }
fi

declare -A baseline_result
results=()
bad=0
for name in "${names[@]}"; do
    m="$mutants_dir/$name.mutant"
    if [ ! -f "$m" ]; then
        results+=("$name|BROKEN|no such mutant|")
        bad=1
        continue
    fi
    file=$(field "$m" file | head -1)
    regex=$(field "$m" tests | head -1)
    why=$(field "$m" why | head -1)
    read -r -a extra <<<"$(field "$m" targets | tr '\n' ' ')"
    start=$(date +%s)
    sync_tree
    # The covering tests must pass on the unchanged tree, or nothing is learnt.
    if [ "$baseline" = 1 ] && [ -z "${baseline_result[$regex]:-}" ]; then
        if build_for "$regex" "${extra[@]}"; then
            baseline_result[$regex]=$(run_tests "$work/baseline.log" "$regex")
            [ "${baseline_result[$regex]}" = passed ] || cp "$work/baseline.log" "$work/$name.baseline.log"
        else
            baseline_result[$regex]="cannot build ($?)"
        fi
    fi
    if [ "$baseline" = 1 ] && [ "${baseline_result[$regex]}" != passed ]; then
        results+=("$name|BROKEN|covering tests ${baseline_result[$regex]} without the mutant|$why")
        bad=1
        continue
    fi
    if ! reason=$(apply_mutant "$m"); then
        results+=("$name|BROKEN|$reason|$why")
        bad=1
        continue
    fi
    build_for "$regex" "${extra[@]}"
    rc=$?
    if [ $rc -eq 4 ]; then
        results+=("$name|BROKEN|no test matches $regex|$why")
        bad=1
    elif [ $rc -ne 0 ]; then
        cp "$work/build.log" "$work/$name.build.log"
        results+=("$name|BROKEN|does not compile (build log: $work/$name.build.log)|$why")
        bad=1
    else
        r=$(run_tests "$work/$name.log" "$regex")
        secs=$(($(date +%s) - start))
        case "$r" in
            passed) results+=("$name|SURVIVED|all covering tests passed (${secs} s)|$why"); bad=1 ;;
            timeout*) results+=("$name|caught|${r#timeout } failed, by time-out (${secs} s)|$why") ;;
            *) results+=("$name|caught|${r#failed } failed (${secs} s)|$why") ;;
        esac
    fi
    # The next mutant starts from the unchanged file.
    cp "$here/$file" "$tree/$file"
    echo "mutants: ${results[-1]%%|*}: $(echo "${results[-1]}" | cut -d'|' -f2-3)" >&2
done
# The scratch tree is left as the source tree is.
sync_tree

printf '\n%-40s %-9s %s\n' mutant result detail
printf '%-40s %-9s %s\n' ------ ------ ------
caught=0
for r in "${results[@]}"; do
    IFS='|' read -r n res detail _ <<<"$r"
    printf '%-40s %-9s %s\n' "$n" "$res" "$detail"
    [ "$res" = caught ] && caught=$((caught + 1))
done
echo "mutants: $caught of ${#results[@]} caught"
exit "$bad"
