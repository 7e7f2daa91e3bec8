#!/usr/bin/env bash
# File-level checks of the Linux module, run by CTest on the build machine:
#   linux_module.sh exports MODULE.so [NAMES] the dynamic symbol table defines exactly the two entry
#                                            points (or the blank-separated NAMES, e.g. the OFX binary's)
#   linux_module.sh static-data OBJECTS.txt  the module's own objects hold no writable static data
#   linux_module.sh allocator OBJECTS.txt    ... and refer to no allocator
set -euo pipefail

check=${1:?check}
file=${2:?file}
fail=0
problem() { echo "FAIL: $*"; fail=1; }

objects() {
  [ -s "$file" ] || { echo "FAIL: no object list $file"; exit 1; }
  grep -v '^$' "$file"
}

case "$check" in
  exports)
    got=$(nm -D --defined-only "$file" | awk '{print $NF}' | sort | tr '\n' ' ')
    names=${3:-MainEntry PluginDataEntryFunction2}
    want="$(tr ' ' '\n' <<<"$names" | sort | tr '\n' ' ')"
    [ "$got" = "$want" ] || problem "$file exports [${got}], expected [${want}]"
    # All are functions in the text section.
    for name in $names; do
      nm -D --defined-only "$file" | grep -qE " T ${name}\$" || problem "$file: $name is not a text symbol"
    done
    ;;
  static-data)
    # Writable sections (allocated, neither read-only nor code) with contents, except the ones the
    # compiler needs for relocated constants (.data.rel.ro*) and for exception-handling references
    # (.data.rel.local.DW.ref.*); no static constructors at all.
    while read -r object; do
      objdump -h -w "$object" | awk -v obj="$object" '
        $1 ~ /^[0-9]+$/ {
          name = $2; size = $3; empty = (size ~ /^0+$/)
          flags = ""; for (i = 8; i <= NF; ++i) flags = flags $i
          if (name ~ /^\.(init_array|ctors|preinit_array)/) { print "FAIL: " obj ": static constructors (" name ")"; bad = 1; next }
          if (flags !~ /ALLOC/ || flags ~ /READONLY/ || flags ~ /CODE/ || empty) next
          if (name ~ /^\.data\.rel\.ro/ || name ~ /^\.data\.rel\.local\.DW\.ref\./) next
          printf "FAIL: %s: writable static data in %s (0x%s bytes)\n", obj, name, size; bad = 1
        }
        END { exit bad }' || fail=1
    done < <(objects)
    ;;
  allocator)
    pattern='^(malloc|calloc|realloc|free|aligned_alloc|posix_memalign|memalign|valloc|_Znw.*|_Zna.*|_Zdl.*|_Zda.*)$'
    while read -r object; do
      refs=$(nm -u "$object" | awk '{print $NF}' | grep -E "$pattern" || true)
      [ -z "$refs" ] || problem "$object refers to an allocator: $(echo $refs)"
    done < <(objects)
    ;;
  *)
    echo "usage: $0 exports MODULE | static-data OBJECTS.txt | allocator OBJECTS.txt" >&2
    exit 2
    ;;
esac
[ "$fail" = 0 ] && echo "ok: $check"
exit "$fail"
