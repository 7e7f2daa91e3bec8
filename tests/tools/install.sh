#!/usr/bin/env bash
# The installed program: `cmake --install` into a fresh prefix, then the program run from another
# folder finds its module, states its versions (the libraries' as their own tools state them),
# renders the demo into its default folder, and a copy of the program without the module beside it
# says where it looked.
# Usage: install.sh CMAKE BUILD_DIR WORK_DIR VERSION
set -euo pipefail
cmake=$1 build=$2 work=$3 version=$4
rm -rf "$work" && mkdir -p "$work/elsewhere" "$work/copy"
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
# Exactly the program, the module, the image library and the OFX bundle beside it.
installed=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
bundle=./lib/zelvane/Zelvane.ofx.bundle/Contents/Linux-x86-64/Zelvane.ofx
[ "$installed" = "./bin/zelvane $bundle ./lib/zelvane/Zelvane.so ./lib/zelvane/libzelvane_images.so " ] ||
  fail "installed files: $installed"

cd "$work/elsewhere"
"$prefix/bin/zelvane" info >info.txt || fail "zelvane info: exit $?"
grep -qx "Module: $prefix/lib/zelvane/Zelvane.so" info.txt || fail "info names: $(head -1 info.txt)"

"$prefix/bin/zelvane" --version >version.txt || fail "zelvane --version: exit $?"
field() { grep -E "^ +$1 " version.txt | sed -E "s/^ +$1 +//"; }
[ "$(head -1 version.txt)" = "zelvane $version" ] || fail "--version: $(head -1 version.txt)"
ffmpeg_version=$(ffmpeg -version | head -1 | cut -d' ' -f3)
[[ "$(field FFmpeg)" == "$ffmpeg_version (libavformat "* ]] || fail "--version FFmpeg: $(field FFmpeg), not $ffmpeg_version"
oiio_version=$(oiiotool --version)
[[ "$oiio_version" == "$(field OpenImageIO)"* ]] || fail "--version OpenImageIO: $(field OpenImageIO), not $oiio_version"
[ -n "$(field compiler)" ] || fail "--version: no compiler"
# The module's version as global set-up gives it to the host, which `info` shows too.
setup_version=$(grep -E '^  my_version ' info.txt | sed -E 's/^  my_version +//')
[ -n "$setup_version" ] && [ "$(field module)" = "QX Zelvane $setup_version, $prefix/lib/zelvane/Zelvane.so" ] ||
  fail "--version module: $(field module), not $setup_version"

"$prefix/bin/zelvane" demo -q || fail "zelvane demo: exit $?"
[ -s zelvane-demo/contact-sheet.png ] || fail "no zelvane-demo/contact-sheet.png in the current folder"

# Without its image library the program still reads and writes movies, and an image sequence is
# refused with where the library belongs: never the build tree's, which may be of another version.
mv "$prefix/lib/zelvane/libzelvane_images.so" "$work/libzelvane_images.so"
ffmpeg -nostdin -v error -f lavfi -i testsrc=s=32x24:r=24 -frames:v 3 -c:v ffv1 in.mkv
"$prefix/bin/zelvane" render in.mkv out.mkv -q || fail "a movie without the image library"
status=0
"$prefix/bin/zelvane" render in.mkv out.%04d.png -q 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "an image sequence without the image library: exit $status"
grep -q "^zelvane: image files and colour conversion need $prefix/lib/zelvane/libzelvane_images.so" err.txt ||
  fail "an image sequence without the image library said: $(cat err.txt)"
"$prefix/bin/zelvane" --version >version.txt || fail "--version without the image library: exit $?"
[[ "$(field OpenImageIO)" == "not loaded: image files and colour conversion need $prefix/lib/zelvane/"* ]] &&
  [ -n "$(field module)" ] || fail "--version without the image library: $(cat version.txt)"
# A library of another build (its stamp changed in a copy) is refused by name, never called.
perl -pe 's/zelvane-images [0-9a-f]{16}/zelvane-images 0123456789abcdef/' "$work/libzelvane_images.so" \
  >"$prefix/lib/zelvane/libzelvane_images.so"
status=0
"$prefix/bin/zelvane" render in.mkv out.%04d.png -q 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "an image library of another build: exit $status"
grep -q "^zelvane: $prefix/lib/zelvane/libzelvane_images.so is of another build (its stamp: zelvane-images 0123456789abcdef, " err.txt ||
  fail "an image library of another build said: $(cat err.txt)"
[ ! -e out.0000.png ] || fail "an image library of another build wrote out.0000.png"
mv "$work/libzelvane_images.so" "$prefix/lib/zelvane/libzelvane_images.so"

cp "$prefix/bin/zelvane" "$work/copy/zelvane"
status=0
"$work/copy/zelvane" --version >version.txt 2>err.txt || status=$?
[ "$status" -eq 1 ] || fail "a copy without the module: exit $status"
grep -q "^zelvane: $work/lib/zelvane/Zelvane.so: no such module (cmake --install" err.txt ||
  fail "a copy without the module said: $(cat err.txt)"
[ "$(head -1 version.txt)" = "zelvane $version" ] || fail "a copy without the module: $(head -1 version.txt)"
echo "ok"
