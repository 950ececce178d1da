#!/usr/bin/env bash
# Installing into a temporary prefix and making the packages, from a built tree:
#   install_test.sh BUILD_DIR
# The prefix holds the program folder, the link in bin, the desktop entry, the icons and the
# AppStream file, and the two validators accept them; CPack's Debian package holds the same
# under /usr, and its archive holds the program folder's contents at its root.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

app_id=com.quillaret.desktop
expected_files() {  # prefix
  cat <<LIST
$1/bin/quillaret-desktop
$1/lib/quillaret-desktop/quillaret-desktop
$1/lib/quillaret-desktop/quillaret-desktop.files
$1/share/applications/$app_id.desktop
$1/share/icons/hicolor/128x128/apps/$app_id.png
$1/share/icons/hicolor/256x256/apps/$app_id.png
$1/share/icons/hicolor/32x32/apps/$app_id.png
$1/share/metainfo/$app_id.metainfo.xml
LIST
}

# A prefix with a blank in its name: the desktop entry must still name the program.
prefix="$work/Programme mit Leerzeichen/quillaret"
cmake --install "$build" --prefix "$prefix" >/dev/null
actual=$(cd / && find "${prefix#/}" -type f -o -type l | sed 's|^|/|' | sort)
[ "$actual" = "$(expected_files "$prefix" | sort)" ] || fail "installed files differ:
$actual"

[ -x "$prefix/lib/quillaret-desktop/quillaret-desktop" ] || fail "the program is not executable"
# The list that makes the folder an installed one names exactly the folder's other files.
list="$prefix/lib/quillaret-desktop/quillaret-desktop.files"
[ "$(head -n 1 "$list")" = "# quillaret-desktop program files" ] || fail "the list lacks its first line"
listed=$(grep -v '^#' "$list" | grep -v '^$' | sort)
present=$(cd "$prefix/lib/quillaret-desktop" && find . -type f -o -type l | sed 's|^\./||' | grep -vxF quillaret-desktop.files | sort)
[ "$listed" = "$present" ] || fail "the list names $listed, the program folder holds $present"
[ "$(readlink "$prefix/bin/quillaret-desktop")" = "../lib/quillaret-desktop/quillaret-desktop" ] \
  || fail "bin/quillaret-desktop is not the relative link into the program folder"
[ "$(readlink -f "$prefix/bin/quillaret-desktop")" = "$(readlink -f "$prefix/lib/quillaret-desktop/quillaret-desktop")" ] \
  || fail "the link does not reach the program"

for size in 32 128 256; do
  got=$(identify -format '%wx%h' "$prefix/share/icons/hicolor/${size}x${size}/apps/$app_id.png")
  [ "$got" = "${size}x${size}" ] || fail "the ${size} px icon is $got"
done

entry="$prefix/share/applications/$app_id.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml" >/dev/null \
  || fail "appstreamcli refused the metainfo: $(appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml")"
for line in \
  "Exec=\"$prefix/bin/quillaret-desktop\" %U" \
  "MimeType=x-scheme-handler/quillaret;" \
  "Icon=$app_id" \
  "Name=quillaret" \
  "Name[de]=quillaret" \
  "GenericName=Time Tracking" \
  "GenericName[de]=Zeiterfassung"; do
  grep -qxF "$line" "$entry" || fail "the desktop entry lacks: $line"
done
grep -qF "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" \
  "$prefix/share/metainfo/$app_id.metainfo.xml" || fail "the metainfo does not name the desktop entry"

# A prefix that a desktop entry cannot name is refused at install time, not installed wrongly.
if cmake --install "$build" --prefix "$work/bad\$prefix" >/dev/null 2>&1; then
  fail "an install prefix with a dollar sign was accepted"
fi

# ---- packages
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null 2>&1 || fail "cpack failed"
deb=$(ls "$work/packages"/*.deb)
tgz="$work/packages/quillaret-desktop-$(sed -n 's/^Version: //p' <(dpkg-deb -f "$deb"))-linux-x86_64.tar.gz"
[ -f "$tgz" ] || fail "no update archive named $(basename "$tgz")"

listing=$(dpkg-deb -c "$deb")
deb_files=$(echo "$listing" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort)
[ "$deb_files" = "$(expected_files /usr | sort)" ] || fail "Debian package files differ:
$deb_files"
echo "$listing" | grep -qF "./usr/bin/quillaret-desktop -> ../lib/quillaret-desktop/quillaret-desktop" \
  || fail "the package's bin entry is not the relative link"
[ "$(dpkg-deb -f "$deb" Package)" = "quillaret-desktop" ] || fail "package name"
[[ "$(dpkg-deb -f "$deb" Depends)" == *libwebkit2gtk-4.1* ]] || fail "the package does not depend on WebKitGTK"
[[ "$(dpkg-deb -f "$deb" Depends)" == *libcurl4* ]] || fail "the package does not depend on libcurl"
mkdir "$work/deb"
dpkg-deb -x "$deb" "$work/deb"
grep -qxF "Exec=/usr/bin/quillaret-desktop %U" "$work/deb/usr/share/applications/$app_id.desktop" \
  || fail "the packaged entry does not name /usr/bin/quillaret-desktop"
desktop-file-validate "$work/deb/usr/share/applications/$app_id.desktop" || fail "packaged entry invalid"

entries=$(tar tzf "$tgz" | sed 's|^\./||' | grep -v '^$' | sort)
[ "$entries" = "$(printf 'quillaret-desktop\nquillaret-desktop.files')" ] || fail "the update archive holds more or less than the program folder:
$entries"
mkdir "$work/tgz"
tar xzf "$tgz" -C "$work/tgz"
[ -x "$work/tgz/quillaret-desktop" ] || fail "the archived program is not executable"
cmp -s "$work/tgz/quillaret-desktop" "$prefix/lib/quillaret-desktop/quillaret-desktop" \
  || fail "the archived program is not the installed one"
cmp -s "$work/tgz/quillaret-desktop.files" "$list" || fail "the archive's list is not the installed one"
echo "ok: install, validators and packages"
