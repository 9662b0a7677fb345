#!/usr/bin/env bash
# Runs an aarch64 program under qemu-user; QZ_QEMU_CPU picks the emulated
# processor (default "max"). The arguments are qemu's: the aarch64 lane
# gives -L with the folder its arm64 libraries, C library and loader are
# unpacked into, which the programs were linked against.
exec qemu-aarch64 -cpu "${QZ_QEMU_CPU:-max}" "$@"
