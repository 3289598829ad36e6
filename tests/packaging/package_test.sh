#!/bin/bash
# scripts/package on this build: the package's name, fields and contents,
# their owners and modes, the menu entry, the metadata, the man page, the
# copyright file's bundled licences, and lintian without errors.
# Usage: package_test.sh SOURCE_ROOT BUILD_DIR OUTPUT_DIR
set -u
root=$1 build=$2 output=$(realpath -m "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }

rm -f "$output"/zorvik_*.deb
"$root/scripts/package" --build-dir "$build" --output "$output" > "$work/out" 2> "$work/err" ||
  { echo "FAIL: scripts/package: exit $?"; cat "$work/out" "$work/err"; exit 1; }
deb=$(tail -n 1 "$work/out")
arch=$(dpkg --print-architecture)

# The version: the program's own, with a pre-release sorting before its
# release as Debian orders versions.
upstream=$("$build/zorvik" --version)
version=$(dpkg-deb -f "$deb" Version)
[ "$deb" = "$output/zorvik_${version}_${arch}.deb" ] || fail "package file name $deb"
[ "$(printf '%s' "$version" | tr -d '~')" = "$upstream" ] || fail "version $version is not the program's $upstream"
case "$upstream" in
  *rc[0-9]*|*a[0-9]*|*b[0-9]*)
    release=${upstream%%[ab]*}; release=${release%%rc*}
    dpkg --compare-versions "$version" lt "$release" || fail "$version does not sort before $release" ;;
esac
[ "$(dpkg-deb -f "$deb" Package)" = zorvik ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libcurl4 libsqlite3-0 libpcre2-8-0; do
  case "$depends" in *"$library "*|*"$library,"*|*"$library") ;; *) fail "Depends lacks $library: $depends" ;; esac
done
if ldd "$build/zorvik" | grep -q libwebkit2gtk-4.1; then
  case "$depends" in *libwebkit2gtk-4.1-0*) ;; *) fail "Depends lacks the web view: $depends" ;; esac
fi

# Contents: owners, modes, places.
dpkg-deb -c "$deb" > "$work/contents"
awk '$2 != "root/root"' "$work/contents" | grep . && fail "entries not owned by root"
awk '$1 ~ /^.....w|^........w/' "$work/contents" | grep . && fail "entries writable by group or others"
grep -v -E ' \./(usr/(bin|share)/.*|usr/(bin|share)?/?|)$' "$work/contents" | grep . && fail "entries outside /usr/bin and /usr/share"
expect_entry() {  # MODE PATH
  grep -q -E "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" "$work/contents" || fail "no $1 ./$2"
}
expect_entry -rwxr-xr-x usr/bin/zorvik
for file in share/zorvik/ui/index.html share/zorvik/config/zorvik.example.json share/zorvik/locales/ar.json \
            share/zorvik/content/models.json share/zorvik/package.json share/applications/zorvik.desktop \
            share/metainfo/org.zorvik.Zorvik.metainfo.xml share/icons/hicolor/scalable/apps/zorvik.svg \
            share/man/man1/zorvik.1.gz share/doc/zorvik/copyright share/doc/zorvik/changelog.gz; do
  expect_entry -rw-r--r-- "usr/$file"
done
for size in 16 24 32 48 64 128 256; do
  expect_entry -rw-r--r-- "usr/share/icons/hicolor/${size}x${size}/apps/zorvik.png"
done

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
share="$work/root/usr/share"
for size in 16 24 32 48 64 128 256; do
  file "$share/icons/hicolor/${size}x${size}/apps/zorvik.png" | grep -q "PNG image data, $size x $size" ||
    fail "the ${size}px icon is not ${size}x${size}"
done
file "$work/root/usr/bin/zorvik" | grep -q ", stripped" || fail "the program is not stripped"
# It finds its resources from where it lies: no path of this machine's
# source or build tree is in it.
for tree in "$root" "$build"; do
  grep -q -a -F "$(realpath "$tree")" "$work/root/usr/bin/zorvik" && fail "the program holds the path $tree"
done
grep -q "  usr/bin/zorvik$" "$work/control/md5sums" || fail "md5sums lacks the program"

# The menu entry and the metadata, as their validators read them.
desktop="$share/applications/zorvik.desktop"
desktop-file-validate "$desktop" > "$work/validate" 2>&1 || { cat "$work/validate"; fail "desktop-file-validate"; }
[ -s "$work/validate" ] && { cat "$work/validate"; fail "desktop-file-validate has remarks"; }
for line in "Name=Zorvik" "Name\[ar\]=زورفيك" "Exec=zorvik" "Icon=zorvik" "Categories=.+;" "StartupWMClass=Zorvik"; do
  grep -q -E "^$line\$" "$desktop" || fail "the desktop entry lacks $line"
done
appstreamcli validate --no-net "$share/metainfo/org.zorvik.Zorvik.metainfo.xml" > "$work/appstream" 2>&1 ||
  { cat "$work/appstream"; fail "appstreamcli validate"; }
grep -q "<release version=\"$version\"" "$share/metainfo/org.zorvik.Zorvik.metainfo.xml" || fail "metainfo release $version"

# The man page is the help text.
zcat "$share/man/man1/zorvik.1.gz" > "$work/zorvik.1"
grep -q '^\.TH ZORVIK "1"' "$work/zorvik.1" || fail "man page header"
for option in browser version uninstall; do
  grep -q -F -- "\\-\\-$option" "$work/zorvik.1" || fail "the man page lacks --$option"
done
zcat "$share/doc/zorvik/changelog.gz" | head -n 1 | grep -q "^zorvik ($version) " || fail "change log entry"

# Every bundled licence is in the copyright file, verbatim, and every file
# in the page's vendor folder falls under a Files entry of its own.
copyright="$share/doc/zorvik/copyright"
for licence in "$share"/zorvik/ui/vendor/LICENSE.*; do
  name=${licence#"$share/zorvik/"}
  grep -q -F "($name):" "$copyright" || fail "copyright lacks $name"
  line=$(grep -m 1 -v '^[[:space:]]*$' "$licence" | sed 's/[[:space:]]*$//')
  # The text itself, or the name of Debian's copy of that licence.
  grep -A 1 -F "($name):" "$copyright" | grep -q -F " On Debian systems the full text of" ||
    grep -q -F " $line" "$copyright" || fail "copyright lacks the text of $name"
done
for file in "$share"/zorvik/ui/vendor/*; do
  case "$file" in */LICENSE.*) continue ;; esac
  name=${file#"$share/zorvik/"}
  covered=no
  while read -r pattern; do
    # shellcheck disable=SC2254
    case "usr/share/zorvik/$name" in $pattern) covered=yes ;; esac
  done < <(sed -n 's/^Files: //p' "$copyright" | grep -v '^\*$')
  [ "$covered" = yes ] || fail "copyright has no entry for $name"
done

# lintian: no error; its warnings are printed for the record.
lintian --fail-on error --tag-display-limit 0 "$deb" > "$work/lintian" 2>&1 ||
  { cat "$work/lintian"; fail "lintian reports errors"; }
sed 's/^/lintian: /' "$work/lintian"

[ "$failures" -eq 0 ] && echo ok
exit "$failures"
