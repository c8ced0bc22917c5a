#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine (as root), and nothing
# when it is already there. Called by the Makefile before every build.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
have_cmd make || need+=(make)
have_cmd clang++ || need+=(clang)
have_pkg libgtest-dev || need+=(libgtest-dev)
have_pkg libgmock-dev || need+=(libgmock-dev)
# The 32-bit host build: multilib compilers and GoogleTest's sources to build for it.
have_pkg g++-multilib || need+=(g++-multilib)
have_pkg googletest || need+=(googletest)
have_pkg libbenchmark-dev || need+=(libbenchmark-dev)
have_cmd arm-none-eabi-g++ || need+=(gcc-arm-none-eabi)
have_pkg libnewlib-arm-none-eabi || need+=(libnewlib-arm-none-eabi)
have_pkg libstdc++-arm-none-eabi-newlib || need+=(libstdc++-arm-none-eabi-newlib)
have_cmd qemu-system-arm || need+=(qemu-system-arm)
have_cmd mkfs.fat || need+=(dosfstools)
have_cmd mcopy || need+=(mtools)
have_cmd tmux || need+=(tmux)
have_pkg libclang-rt-14-dev || need+=(libclang-rt-14-dev)

if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
