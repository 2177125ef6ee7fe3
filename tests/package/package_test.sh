#!/usr/bin/env bash
# The Debian package, checked as a user meets it.
#   package_test.sh lint BUILD_DIR      pack the built tree (cpack; nothing is rebuilt) and
#                                       check it with lintian, desktop-file-validate and
#                                       appstreamcli
#   package_test.sh install BUILD_DIR   install it with apt-get, run the installed command
#                                       and window, remove it, and check the machine's
#                                       package list is as it was (root only)
# Exit 77 (skipped) when a tool or root is missing.
set -euo pipefail
mode=$1 build=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
skip() { echo "SKIP: $*"; exit 77; }
deb() { ls "$build"/package/bastion-anvil_*.deb 2>/dev/null | head -1; }

case $mode in
  lint)
    for tool in cpack dpkg-shlibdeps lintian desktop-file-validate appstreamcli; do
      command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    rm -f "$build"/package/bastion-anvil_*.deb
    (cd "$build" && cpack >/dev/null)
    pkg=$(deb)
    [[ -f "$pkg" ]] || { echo "FAIL: cpack made no package"; exit 1; }
    contents=$(dpkg-deb -c "$pkg" | awk '{print $6}')
    app_id=$(sed -n 's/^ANVIL_APP_ID:STRING=//p' "$build/CMakeCache.txt")
    status=0
    for want in ./usr/bin/bastion-anvil ./usr/bin/bastion-anvil-window ./usr/libexec/bastion-anvil/bastion-anvil-speech \
                ./usr/share/applications/$app_id.desktop \
                ./usr/share/metainfo/$app_id.metainfo.xml ./usr/share/bastion-anvil/resources/ \
                ./usr/share/icons/hicolor/scalable/apps/$app_id.svg \
                ./usr/share/icons/hicolor/32x32/apps/$app_id.png ./usr/share/icons/hicolor/128x128/apps/$app_id.png; do
      grep -qxF "$want" <<<"$contents" || { echo "FAIL: the package lacks $want"; status=1; }
    done
    version=$(dpkg-deb -f "$pkg" Version)
    project=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    [[ "$version" == "$project" ]] || { echo "FAIL: package version $version, project $project"; status=1; }
    # Dependencies are computed from the linked libraries.
    depends=$(dpkg-deb -f "$pkg" Depends)
    for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libc6; do
      grep -q "$lib" <<<"$depends" || { echo "FAIL: Depends lacks $lib: $depends"; status=1; }
    done
    lint=$(lintian --no-tag-display-limit "$pkg" 2>&1 | grep -v 'running with root privileges' || true)
    [[ -n "$lint" ]] && echo "lintian:" && echo "$lint"
    if grep -q '^E:' <<<"$lint"; then echo "FAIL: lintian reports errors"; status=1; fi
    desktop-file-validate "$build/packaging/$app_id.desktop" || { echo "FAIL: desktop-file-validate"; status=1; }
    appstreamcli validate --no-net "$build/packaging/$app_id.metainfo.xml" || { echo "FAIL: appstreamcli"; status=1; }
    exit $status ;;

  install)
    [[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
    command -v apt-get >/dev/null || skip "apt-get is not available"
    pkg=$(deb)
    [[ -f "$pkg" ]] || skip "no package was built (the lint test makes it)"
    if dpkg-query -W -f='${Status}' bastion-anvil 2>/dev/null | grep -q 'ok installed'; then
      skip "bastion-anvil is already installed on this machine; leaving it alone"
    fi
    before=$(mktemp) after=$(mktemp) home=$(mktemp -d)
    installed=0
    cleanup() {
      ((installed)) && DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq bastion-anvil >/dev/null 2>&1 || true
      rm -rf "$before" "$after" "$home"
    }
    trap cleanup EXIT
    dpkg-query -W -f='${Package} ${Version} ${Status}\n' | sort >"$before"
    installed=1
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=120 --no-install-recommends "$pkg" >/dev/null
    status=0
    export HOME=$home XDG_DATA_HOME=$home/data
    # The installed command answers without a window.
    out=$(cd / && /usr/bin/bastion-anvil invoke default_blocked_ports)
    grep -q '22' <<<"$out" || { echo "FAIL: installed invoke answered: $out"; status=1; }
    # The window finds its speech child where the package puts it.
    speech=/usr/libexec/bastion-anvil/bastion-anvil-speech
    speech_status=0
    "$speech" >/dev/null 2>&1 || speech_status=$?
    [[ $speech_status == 2 ]] || { echo "FAIL: $speech without arguments exited $speech_status, want 2"; status=1; }
    # The installed window opens and loads its page (its icon comes from the theme).
    win=$(cd / && "$root/scripts/with-desktop.sh" /usr/bin/bastion-anvil --exit-after-load=300 2>&1) || true
    grep -q 'page loaded' <<<"$win" || { echo "FAIL: the installed window did not load its page:"; echo "$win"; status=1; }
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=120 bastion-anvil >/dev/null
    installed=0
    dpkg-query -W -f='${Package} ${Version} ${Status}\n' | sort >"$after"
    if ! diff -u "$before" "$after"; then echo "FAIL: the package list changed"; status=1; fi
    for gone in /usr/bin/bastion-anvil /usr/libexec/bastion-anvil /usr/share/bastion-anvil /usr/share/applications/*bastionanvil*; do
      [[ -e "$gone" ]] && { echo "FAIL: $gone is left behind"; status=1; }
    done
    exit $status ;;
  *) echo "usage: package_test.sh lint|install BUILD_DIR" >&2; exit 2 ;;
esac
