#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the tools need, when missing.
# Usage: scripts/install-deps.sh [SET...]   sets: all linux windows sanitize farm   (default: all)
# Needs root (or sudo with rights) for apt-get; prints the apt-get line to run as root otherwise.
set -euo pipefail

[ $# -gt 0 ] || set -- all
base=(build-essential cmake ninja-build pkg-config git googletest libgtest-dev libgmock-dev
      libbenchmark-dev clang-format llvm)
footage=(libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libopenimageio-dev
         openimageio-tools libcli11-dev ffmpeg python3-numpy python3-matplotlib
         python3-imath)  # the library that Debian's Imath CMake package names (else every configure warns)
windows=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
         wine wine64)
sanitize=(clang libclang-rt-14-dev)
farm=(slurm-wlm munge)  # the render-farm test's throw-away Slurm cluster

pkgs=("${base[@]}")
for want in "$@"; do
  case "$want" in
    all) pkgs+=("${footage[@]}" "${windows[@]}" "${sanitize[@]}" "${farm[@]}") ;;
    linux) pkgs+=("${footage[@]}") ;;
    windows) pkgs+=("${windows[@]}") ;;
    sanitize) pkgs+=("${sanitize[@]}") ;;
    farm) pkgs+=("${farm[@]}") ;;
    *) echo "install-deps: unknown set '$want' (all, linux, windows, sanitize, farm)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && { echo "install-deps: all packages present"; exit 0; }

as_root() { echo "install-deps: $1; as root, run: apt-get install ${missing[*]}" >&2; exit 1; }
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || as_root "not root, and no sudo"
  # sudo that wants a password asks for it once, on the terminal; sudo that gives no rights (not in
  # the sudoers file, no terminal to ask on, a wrong password) gets one line here, not sudo's errors.
  sudo -n true 2>/dev/null || sudo -v 2>/dev/null ||
    as_root "sudo refused (no rights here, no terminal to ask for a password, or a wrong one)"
  sudo=sudo
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
