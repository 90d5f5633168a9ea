#!/usr/bin/env bash
# Installs the build into a staging prefix and as a Debian package unpacked into a folder, then
# checks what a user of the installed tools meets: the files in their places, --version, the man
# pages, the desktop entry and metainfo, pkg-config for the tracer, and trace-report on the
# installed example.
#   install_test.sh BUILD_DIR PROGRAM...
set -euo pipefail
build=$1
shift
programs=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in the cache"

check_tree() {
    local root=$1 prefix=$2
    local bin=$root$prefix/bin share=$root$prefix/share
    for p in "${programs[@]}"; do
        [ -x "$bin/$p" ] || fail "$bin/$p missing"
        local v
        v=$(QT_QPA_PLATFORM=offscreen "$bin/$p" --version) || fail "$p --version failed"
        [ "$v" = "$p $version" ] || fail "$p --version: $v"
        [ -e "$share/man/man1/$p.1" ] || fail "no man page for $p"
    done
    local pages=0
    for page in "$share"/man/man1/*.1*; do
        [ -e "$page" ] || continue
        pages=$((pages + 1))
        if command -v man >/dev/null; then
            text=$(MANWIDTH=80 man -l "$page" 2>"$work/man.err")
            [ -n "$text" ] || fail "man -l $page printed nothing"
            ! grep -q . "$work/man.err" || fail "man -l $page: $(cat "$work/man.err")"
        fi
    done
    [ "$pages" -ge 2 ] || fail "man pages missing under $share/man/man1"
    [ -f "$share/veskor/examples/demo.vsk" ] || fail "example missing"
    "$bin/trace-report" -t -a "$share/veskor/examples/demo.fdb" "$share/veskor/examples/demo.vsk" >"$work/report.txt" ||
        fail "trace-report on the installed example failed"
    grep -q . "$work/report.txt" || fail "trace-report printed nothing"
}

# 1. cmake --install into a staging prefix.
cmake --install "$build" --prefix "$work/stage" >/dev/null
check_tree "$work/stage" ""
if [ -f "$work/stage/lib/pkgconfig/vsktrace.pc" ] && command -v pkg-config >/dev/null; then
    libs=$(PKG_CONFIG_PATH="$work/stage/lib/pkgconfig" pkg-config --libs vsktrace)
    [[ $libs == *-lvsktrace* ]] || fail "pkg-config --libs vsktrace: $libs"
fi
if [ -f "$work/stage/share/applications/trace-viewer.desktop" ]; then
    if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$work/stage/share/applications/trace-viewer.desktop" || fail "desktop entry"
    fi
    if command -v appstreamcli >/dev/null; then
        appstreamcli validate --no-net --pedantic \
            "$work/stage/share/metainfo/org.veskor.TraceViewer.metainfo.xml" >"$work/as.txt" 2>&1 ||
            fail "metainfo: $(cat "$work/as.txt")"
    fi
fi

# 2. The Debian package, unpacked into a folder (the place of a fresh system's root).
if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
    (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
    deb=$(ls "$work"/deb/*.deb)
    info=$(dpkg-deb -I "$deb")
    grep -q "Depends: .*libc6" <<<"$info" || fail "package without computed Depends"
    dpkg-deb -x "$deb" "$work/root"
    check_tree "$work/root" /usr
fi
echo "install test passed"
