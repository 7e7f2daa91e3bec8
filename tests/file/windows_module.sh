#!/usr/bin/env bash
# File-level checks of the Windows module, read as a file on the build machine (llvm-readobj):
#   windows_module.sh exports MODULE.aex [NAMES]     exactly the two entry points (or the blank-separated
#                                                    NAMES, e.g. the OFX binary's), by name
#   windows_module.sh imports MODULE.aex             only system DLLs (the runtimes are linked in)
#   windows_module.sh resource MODULE.aex LIST.bin   the property list: named type "PIPL", id 16000,
#                                                    language 1033, its bytes those of LIST.bin
set -euo pipefail

check=${1:?check}
module=${2:?module}
readobj=$(command -v llvm-readobj || ls /usr/bin/llvm-readobj-* 2>/dev/null | sort -V | tail -1 || true)
[ -n "$readobj" ] || { echo "FAIL: llvm-readobj not found (scripts/install-deps.sh windows)"; exit 1; }
fail=0
problem() { echo "FAIL: $*"; fail=1; }

case "$check" in
  exports)
    out=$("$readobj" --coff-exports "$module")
    blocks=$(grep -c '^Export {' <<<"$out" || true)
    want=${3:-MainEntry PluginDataEntryFunction2}
    count=$(wc -w <<<"$want")
    want="$(tr ' ' '\n' <<<"$want" | sort | tr '\n' ' ')"
    names=$(awk '/^  Name: /{print $2}' <<<"$out" | sort | tr '\n' ' ')
    [ "$blocks" = "$count" ] || problem "$module has $blocks exports, expected $count"
    [ "$names" = "$want" ] || problem "$module exports [${names}], expected [${want}]"
    ;;
  imports)
    # DLLs every Windows installation has; anything else (libstdc++-6.dll, libgcc_s_seh-1.dll,
    # libwinpthread-1.dll, ...) would have to travel beside the module.
    system='^(kernel32|msvcrt|ntdll|user32|advapi32|shell32|ole32|ws2_32|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
    dlls=$("$readobj" --coff-imports "$module" | awk '/^(Import|DelayImport) \{/{inside = 1; next}
                                                    inside && /^  Name: /{print $2; inside = 0}')
    [ -n "$dlls" ] || problem "$module imports nothing (not a linked module?)"
    for dll in $dlls; do
      lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
      [[ "$lower" =~ $system ]] || problem "$module imports $dll, which is not a system DLL"
    done
    echo "imports: $(echo $dlls)"
    ;;
  resource)
    list=${3:?property list bytes}
    # The resource tree as llvm-readobj prints it: Type, Name and Language levels; the data of
    # the leaf PIPL / (ID 16000) / (ID 1033) as hex, compared with the expected bytes.
    out=$("$readobj" --coff-resources "$module")
    got=$(awk '
      /^  Type: /                  { type = substr($0, 9); sub(/ \[$/, "", type) }
      /^    Name: /                { name = substr($0, 11); sub(/ \[$/, "", name) }
      /^      Language: /          { lang = substr($0, 17); sub(/ \[$/, "", lang) }
      /^          Data \($/        { dump = (type == "PIPL" && name == "(ID 16000)" && lang == "(ID 1033)"); found += dump; next }
      dump && /^          \)$/     { dump = 0; next }
      dump                         { line = $0; sub(/^ *[0-9A-Fa-f]+: /, "", line); sub(/ *\|.*$/, "", line);
                                     gsub(/ /, "", line); printf "%s", tolower(line) }
      END                          { if (found != 1) exit 1 }' <<<"$out") ||
      problem "$module has no resource of the named type PIPL, id 16000, language 1033 (or more than one)"
    # A numeric type 16000 or a type named otherwise would not match above; say what is there.
    [ "$fail" = 0 ] || grep -E '^ +(Type|Name|Language): ' <<<"$out" | sed 's/^/  found /'
    want=$(od -An -v -tx1 "$list" | tr -d ' \n')
    if [ "$fail" = 0 ] && [ "$got" != "$want" ]; then
      problem "the PIPL resource differs from $list ($(( ${#got} / 2 )) bytes, expected $(( ${#want} / 2 )))"
    fi
    ;;
  *)
    echo "usage: $0 exports MODULE | imports MODULE | resource MODULE LIST.bin" >&2
    exit 2
    ;;
esac
[ "$fail" = 0 ] && echo "ok: $check"
exit "$fail"
