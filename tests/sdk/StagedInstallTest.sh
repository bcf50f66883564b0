#!/usr/bin/env bash
# The developer kit as a developer gets it: the build is installed into a
# staging tree (DESTDIR), and both examples are built against that tree from
# copies outside this build, once with find_package(Tessaline) and once with
# pkg-config, then run:
#   readroot   the custom tool, installed set-user-ID root by the example's
#              own install rules, opens a root-only file; the application
#              prints its content from the passed descriptor. Run as root, and
#              as an unprivileged user in a private mount namespace whose
#              policy file allows or denies the example's right.
#   daemonctl  loads and unloads a daemon through the staged shipped tool, in
#              a private mount namespace (scripts/private-root.sh) where the
#              tool's template, /bin/launchctl and /Library/LaunchDaemons are
#              the test's, and root's home is empty (the tool's copy goes there).
# Both examples come as C++ programs and as C twins (readroot-c, daemonctl-c);
# readroot.py and `python3 -m tessaline` run from the staged Python module.
# Also checks that the guide's code is the examples' code.
#
# usage: StagedInstallTest.sh BUILD_DIR SOURCE_DIR   (as root)
set -euo pipefail

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "StagedInstallTest: must run as root" >&2; exit 1; }

work=$(mktemp -d /tmp/tessaline-sdk.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"  # the unprivileged user must reach the tools and the file
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect DESCRIPTION EXPECTED ACTUAL
expect() {
    if [ "$2" != "$3" ]; then fail "$1: expected [$2], got [$3]"; else echo "ok: $1"; fi
}

# ---- The guide's code is the examples' code ---------------------------------------------
# A line "<!-- code: FILE NAME -->" in docs/*.md is followed by a fenced block
# that must equal the lines between the two "// [NAME]" (or "# [NAME]")
# marks in FILE.
shopt -s nullglob
for doc in "$source"/docs/*.md; do
    while IFS= read -r mark; do
        file=$(echo "$mark" | sed -E 's/.*code: ([^ ]+) ([^ ]+) -->.*/\1/')
        name=$(echo "$mark" | sed -E 's/.*code: ([^ ]+) ([^ ]+) -->.*/\2/')
        wanted=$(awk -v m="[$name]" '$0 ~ /^ *(\/\/|#) \[/ && index($0, m) { inside = !inside; next }
                                          inside' "$source/$file")
        shown=$(awk -v m="$mark" 'index($0, m) == 1 { found = 1; next }
                                  found && /^```/ { if (open) exit; open = 1; next }
                                  found && open' "$doc")
        [ -n "$wanted" ] || fail "$(basename "$doc"): no region [$name] in $file"
        expect "$(basename "$doc") shows $file [$name]" "$wanted" "$shown"
    done < <(grep -E '^<!-- code: ' "$doc")
done

# ---- Stage the install -------------------------------------------------------------------
destdir="$work/destdir"
prefix=/usr/local
DESTDIR="$destdir" cmake --install "$build" --prefix "$prefix" >"$work/install.log"
stage="$destdir$prefix"
pcfile=$(find "$stage" -name tessaline.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pcfile" ] || { echo "FAIL: no tessaline.pc in the staged tree" >&2; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pcfile")
helpertool=$(pkg-config --variable=helpertool tessaline)
rightsdir=$(pkg-config --variable=rightsdir tessaline)
libexecdir=$(dirname "$helpertool")

expect "pkg-config finds its prefix from the staged file" "$stage/include" \
    "$(realpath -m "$(pkg-config --variable=includedir tessaline)")"
expect "the shipped tool declares its right with a description" \
    'com.corvane.hsq.Tessaline.TrelSecurity.TestTool authenticate-admin description="load or unload a system daemon"' \
    "$(grep -v '^#' "$destdir$rightsdir/QuarnHelperTool.conf")"

# The guide lists every installed header.
for header in "$stage/include/tessaline"/*; do
    name=$(basename "$header")
    if grep -q "\`$name\`" "$source/docs/building.md"; then
        echo "ok: building.md lists $name"
    else
        fail "building.md does not list the installed header $name"
    fi
done
# And the Python module is installed where Debian's python3 finds modules.
expect "the Python module is installed into lib/python3/dist-packages" "ok" \
    "$(PYTHONPATH="$stage/lib/python3/dist-packages" python3 -c 'import tessaline; print("ok")' 2>&1)"

# The guide's Status table is the library's.
if c++ -std=c++17 -Wall -Wextra -Werror $(pkg-config --cflags tessaline) \
    -o "$work/status-rows" "$source/tests/sdk/StatusRows.cpp" $(pkg-config --libs tessaline) \
    >"$work/status-rows.log" 2>&1; then
    shown=$(grep -E '^\| -?[0-9]+ \|' "$source/docs/status.md")
    expect "the guide's Status table matches StatusName and StatusMeaning" "$shown" \
        "$("$work/status-rows" $(echo "$shown" | cut -d'|' -f2))"
else
    cat "$work/status-rows.log" >&2
    fail "a program including only <tessaline/tessaline.h> does not build with pkg-config"
fi

# tessaline_declare_rights writes the grammar's lines and refuses what the
# authorization layer would not read, naming each mistake. Each row: the
# call's arguments, the file's lines (without the comment) or "error", and
# for an error a phrase its message must hold.
declare_rights() {
    local dir="$work/declare-$1"
    mkdir -p "$dir/src"
    printf 'cmake_minimum_required(VERSION 3.25)\nproject(r NONE)\nfind_package(Tessaline REQUIRED)\ntessaline_declare_rights(r %s)\n' \
        "$2" >"$dir/src/CMakeLists.txt"
    if cmake -S "$dir/src" -B "$dir/build" -DCMAKE_PREFIX_PATH="$stage" >"$dir/log" 2>&1; then
        grep -v '^#' "$dir/build/tessaline-rights/r.conf"
    else
        echo error
    fi
}
row=0
while IFS='|' read -r arguments wanted phrase; do
    row=$((row + 1))
    expect "tessaline_declare_rights($arguments)" "$(printf '%b' "$wanted")" \
        "$(declare_rights "$row" "$arguments")"
    if [ -n "$phrase" ]; then
        message=$(tr -s ' \n' ' ' <"$work/declare-$row/log")
        case "$message" in
        *"$phrase"*) echo "ok: its message says: $phrase" ;;
        *) fail "tessaline_declare_rights($arguments): the message does not say [$phrase]: $message" ;;
        esac
    fi
done <<'ROWS'
RIGHT a.b RULE allow RIGHT c.d RULE deny BACKEND polkit DESCRIPTION "stop it"|a.b allow\nc.d deny backend=polkit description="stop it"|
RIGHT a.b RULE authenticate-user DESCRIPTION "x" BACKEND terminal|a.b authenticate-user backend=terminal description="x"|
RIGHT a.b RULE permit|error|RULE "permit" is not a rule; the rules are allow, deny, authenticate-user, authenticate-admin
RIGHT a.b|error|RIGHT a.b has no RULE; the rules are allow, deny, authenticate-user, authenticate-admin
RIGHT a.b RULE allow DESCRIPTION ""|error|the DESCRIPTION is empty
RIGHT a.b RULE allow RIGHT a.b RULE deny|error|RIGHT a.b is declared twice
RIGHT a.b RULE allow RULE deny|error|RULE given twice
RIGHT a.b RULE allow BACKEND desktop|error|BACKEND "desktop" is not a backend
RIGHT a.b RULE allow DESCRIPTION "say \"hi\""|error|printable characters without
RIGHT a.b RULE allow DESCRIPTION "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"|a.b allow description="xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"|
RIGHT a.b RULE allow DESCRIPTION "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"|error|at most 200
RIGHT "a b" RULE allow|error|is not a right name
RIGHT a.b RULE|error|RULE needs a value
RULE allow|error|RULE comes before any RIGHT
ROWS

secret="$work/secret"
echo "only root reads this $RANDOM" >"$secret"
chmod 0600 "$secret"
content=$(cat "$secret")
plist_folder="$work/daemons"
mkdir "$plist_folder"
cat >"$plist_folder/tessaline-example.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Label</key><string>tessaline.example.sleeper</string>
<key>ProgramArguments</key><array><string>/bin/sleep</string><string>120</string></array>
</dict></plist>
PLIST

# build_examples MODE: builds both examples with MODE (cmake or pkg-config)
# from copies in $work/MODE, installs readroot into $work/MODE/prefix.
build_examples() {
    local mode=$1 dir="$work/$1"
    mkdir -p "$dir"
    cp -r "$source/examples/readroot" "$source/examples/daemon" "$dir/"
    if [ "$mode" = cmake ]; then
        cmake -S "$dir/readroot" -B "$dir/readroot-build" -DCMAKE_PREFIX_PATH="$stage" \
            -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" -DCMAKE_INSTALL_PREFIX="$dir/prefix" \
            -DTESSALINE_RIGHTSDIR="$dir/prefix/rights" >"$dir/log" 2>&1 &&
            cmake --build "$dir/readroot-build" >>"$dir/log" 2>&1 &&
            cmake --install "$dir/readroot-build" >>"$dir/log" 2>&1 &&
            cmake -S "$dir/daemon" -B "$dir/daemon-build" -DCMAKE_PREFIX_PATH="$stage" \
                -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >>"$dir/log" 2>&1 &&
            cmake --build "$dir/daemon-build" >>"$dir/log" 2>&1 &&
            cp "$dir/daemon-build/daemonctl" "$dir/daemon-build/daemonctl-c" "$dir/"
    else
        make -C "$dir/readroot" CXXFLAGS="-O2 -Wall -Wextra -Werror" PREFIX="$dir/prefix" \
            RIGHTSDIR="$dir/rights" install >"$dir/log" 2>&1 &&
            make -C "$dir/daemon" CXXFLAGS="-O2 -Wall -Wextra -Werror" >>"$dir/log" 2>&1 &&
            cp "$dir/daemon/daemonctl" "$dir/daemon/daemonctl-c" "$dir/"
    fi || { cat "$dir/log" >&2; return 1; }
}

# As an unprivileged user, in a namespace whose policy file has POLICY_LINE:
# the application PROGRAM... (readroot, readroot-c, or the Python example).
run_readroot_as_user() {
    local dir=$1 policy_line=$2
    shift 2
    echo "$policy_line" >"$dir/policy"
    "$source/scripts/private-root.sh" --private /etc/tessaline \
        --file "$dir/policy:/etc/tessaline/authorization.conf:0644" -- \
        setpriv --reuid=nobody --regid=nogroup --clear-groups \
        "$@" "$secret" 2>"$dir/readroot.err" </dev/null
}

# The Status number in a program's failure line: "readroot: Status -60005
# errAuthorizationDenied: ..." (C++ and Python) or "readroot: -60005 ..." (C).
status_in() {
    grep -o 'readroot: \(Status \)\{0,1\}-\{0,1\}[0-9]*' "$1" | grep -o -- '-\{0,1\}[0-9]*$' || true
}

# The same in socket mode: inside the namespace the service manager's own
# per-connection start (systemd-socket-activate) serves the tool's socket,
# and the application PROGRAM... (readroot, or the Python example), run as
# nobody, goes there. Prints its output, then the activator's line for the
# connection (proof that the socket served it).
run_readroot_as_user_socket() {
    local dir=$1 policy_line=$2
    shift 2
    echo "$policy_line" >"$dir/policy"
    # shellcheck disable=SC2016
    "$source/scripts/private-root.sh" --private /etc/tessaline \
        --file "$dir/policy:/etc/tessaline/authorization.conf:0644" -- \
        sh -c 'dir=$1 secret=$2
            shift 2
            mkdir -p /run/tessaline-tools
            systemd-socket-activate --accept --inetd -l /run/tessaline-tools/readroot-tool.socket \
                "$dir/prefix/libexec/readroot-tool" 2>/run/activation.log &
            for i in $(seq 100); do [ -S /run/tessaline-tools/readroot-tool.socket ] && break; sleep 0.05; done
            chmod 0666 /run/tessaline-tools/readroot-tool.socket
            setpriv --reuid=nobody --regid=nogroup --clear-groups \
                "$@" "$secret" 2>"$dir/readroot.err" </dev/null
            kill $! 2>/dev/null; wait 2>/dev/null
            grep -o "Connection from PID [0-9]*" /run/activation.log | head -n 1 | sed "s/[0-9]*$/N/"' \
        sh "$dir" "$secret" "$@"
}

# Inside the namespace: loads, waits for launchctl to list the job, unloads,
# waits for it to go; one line per step. (A file: the namespace starts it
# through /bin/sh, which passes no exported shell functions on.)
cat >"$work/round-trip.sh" <<'ROUNDTRIP'
program=$1
for step in load unload; do
    out=$("$program" "$step" tessaline-example 2>/dev/null)
    code=$?
    echo "$(echo "$out" | tr '\n' ' ')exit=$code"
    for _ in $(seq 200); do
        listed=no
        /bin/launchctl list | grep -q tessaline.example.sleeper && listed=yes
        if [ "$step" = load ] && [ $listed = yes ]; then break; fi
        if [ "$step" = unload ] && [ $listed = no ]; then break; fi
        sleep 0.05
    done
    echo "listed after $step: $listed"
done
/bin/launchctl unload /Library/LaunchDaemons/tessaline-example.plist >/dev/null 2>&1 || true
ROUNDTRIP

for mode in cmake pkg-config; do
    dir="$work/$mode"
    if ! build_examples "$mode"; then
        fail "$mode: the examples do not build against the staged tree"
        continue
    fi
    expect "$mode: the custom tool is installed set-user-ID root" "4555 root" \
        "$(stat -c '%a %U' "$dir/prefix/libexec/readroot-tool")"
    # CMake: the rights folder lies below the prefix; the polkit action's
    # folder (polkitd's) does not, and this prefix is not the system's, so the
    # action goes to the same path below the prefix, with a line saying how to
    # activate it.
    rights="$dir/rights"
    if [ "$mode" = cmake ]; then
        rights="$dir/prefix/rights"
        policy="$dir/prefix/share/polkit-1/actions/tessaline.rights.readroot.policy"
        expect "cmake: the polkit action is below the user's prefix" "yes" \
            "$([ -f "$policy" ] && echo yes || echo no)"
        expect "cmake: the install says how to activate the polkit action" \
            "install -o root -g root -m 0644 $policy /usr/share/polkit-1/actions/tessaline.rights.readroot.policy" \
            "$(grep -o 'install -o root .*' "$dir/log" | tr -d '"')"
    fi
    expect "$mode: the custom tool's right is declared with its description" \
        'tessaline.example.readroot.open authenticate-admin description="read a file that only root can read"' \
        "$(grep -v '^#' "$rights/readroot.conf")"

    # The C++ application and tool, their C twins, and (once) the Python
    # application with the C++ tool, from the staged module.
    programs=("readroot:$dir/prefix/bin/readroot" "readroot-c:$dir/prefix/bin/readroot-c")
    if [ "$mode" = cmake ]; then
        programs+=("readroot.py:env PYTHONPATH=$stage/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 python3 -X dev -W error $source/examples/readroot/readroot.py --tool $dir/prefix/libexec/readroot-tool")
    fi
    for entry in "${programs[@]}"; do
        label=${entry%%:*}
        read -r -a program <<<"${entry#*:}"
        expect "$mode: $label as root prints the root-only file" "$content" \
            "$("${program[@]}" "$secret" 2>/dev/null)"
        "${program[@]}" "$work" >/dev/null 2>"$dir/readroot.err" || true
        expect "$mode: $label of a folder is refused by the tool with EINVAL" "22" \
            "$(status_in "$dir/readroot.err")"
        expect "$mode: $label as nobody, right allowed, reads it through the descriptor" \
            "$content" "$(run_readroot_as_user "$dir" "tessaline.example.readroot.open allow" \
                "${program[@]}")"
        status=0
        out=$(run_readroot_as_user "$dir" "tessaline.example.readroot.open deny" \
            "${program[@]}") || status=$?
        expect "$mode: $label as nobody, right denied, gets nothing" "1 " "$status $out"
        expect "$mode: $label reports the denial with its Status" "-60005" \
            "$(status_in "$dir/readroot.err")"
    done
    if [ "$mode" = cmake ]; then
        units="$dir/prefix/lib/systemd/system"
        expect "$mode: SOCKET installs the tool's socket unit" \
            "ListenStream=/run/tessaline-tools/readroot-tool.socket" \
            "$(grep '^ListenStream=' "$units/tessaline-readroot-tool.socket" 2>&1)"
        expect "$mode: SOCKET installs the tool's service unit" \
            "ExecStart=$dir/prefix/libexec/readroot-tool" \
            "$(grep '^ExecStart=' "$units/tessaline-readroot-tool@.service" 2>&1)"
        expect "$mode: systemd-analyze verify passes on both units" "" \
            "$(systemd-analyze verify --man=no "$units/tessaline-readroot-tool.socket" \
                "$units/tessaline-readroot-tool@.service" 2>&1)"
        for entry in "${programs[@]}"; do
            label=${entry%%:*}
            [ "$label" != readroot-c ] || continue  # the C tool has no socket here
            read -r -a program <<<"${entry#*:}"
            expect "$mode: $label as nobody in socket mode reads it through the descriptor" \
                "$content
Connection from PID N" \
                "$(run_readroot_as_user_socket "$dir" "tessaline.example.readroot.open allow" \
                    "${program[@]}")"
        done
    fi

    # The request: reads "/usr/local/libexec/..." inside the namespace.
    # The C++ program, its C twin, and (once) python3 -m tessaline from the
    # staged module, whose default template is the staged tool's path.
    printf '#!/bin/sh\nPYTHONPATH=%s PYTHONDONTWRITEBYTECODE=1 exec python3 -X dev -W error -m tessaline "$@"\n' \
        "$stage/lib/python3/dist-packages" >"$work/python-tessaline"
    chmod 0755 "$work/python-tessaline"
    for program in daemonctl daemonctl-c python; do
        [ "$program" != python ] || [ "$mode" = cmake ] || continue
        path="$dir/$program"
        [ "$program" != python ] || path="$work/python-tessaline"
        got=$("$source/scripts/private-root.sh" --launchctl "$destdir$libexecdir/launchctl" \
            --daemons "$plist_folder" --private /root --private "$libexecdir" \
            --file "$destdir$helpertool:$helpertool:4555" -- \
            bash "$work/round-trip.sh" "$path" </dev/null) || true
        if [ "$program" = daemonctl-c ]; then
            wanted="exchange: 0 success command:  0 success exit=0
listed after load: yes
exchange: 0 success command:  0 success exit=0
listed after unload: no"
        else
            wanted="loaded tessaline-example exit=0
listed after load: yes
unloaded tessaline-example exit=0
listed after unload: no"
        fi
        expect "$mode: $program loads and unloads the daemon through the staged tool" \
            "$wanted" "$got"
    done
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
