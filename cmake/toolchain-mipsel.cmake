# Cross build for the embedded target: 32-bit little-endian MIPS I (R3000),
# with Debian's gcc-mipsel-linux-gnu. The library core is compiled the way the
# module is built for the kernel; the unit tests around it are ordinary Linux
# programs that run under qemu-mipsel.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(KELVORA_TARGET_TRIPLE mipsel-linux-gnu)
set(CMAKE_C_COMPILER ${KELVORA_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KELVORA_TARGET_TRIPLE}-g++)
set(KELVORA_TARGET_SYSROOT /usr/${KELVORA_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${KELVORA_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs (test discovery and the tests themselves) run under qemu.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L ${KELVORA_TARGET_SYSROOT})

set(KELVORA_TARGET_BUILD ON)
set(KELVORA_TARGET_OBJDUMP ${KELVORA_TARGET_TRIPLE}-objdump)
set(KELVORA_TARGET_NM ${KELVORA_TARGET_TRIPLE}-nm)
set(KELVORA_TARGET_SIZE ${KELVORA_TARGET_TRIPLE}-size)

# The library core as the module is built: MIPS I, no FPU (the core has no
# floating point at all, which the post-build check proves), size first, no
# exceptions, RTTI, unwind tables or guarded statics. Position-dependent code
# without $gp-relative data: the kernel's loader relocates the module image
# and sets up no global pointer for it. -fstack-usage and -fcallgraph-info
# leave the per-function frames and the call graph next to each object for
# scripts/stack-usage.py. The soft-float include directory stands in for a
# header the distribution's hard-float C library does not ship.
#
# Eight code-generation choices beyond -Os, each measured with
# bench/target-count.sh to make the code both smaller and faster here:
# -fno-move-loop-invariants (with 32 registers at -Os, hoisted invariants are
# spilled and reloaded more than they save), -mno-check-zero-division (no
# trap after each divide: every divisor in the core is checked or constant
# non-zero, and the R3000 itself does not trap), -fno-jump-tables (switches
# as compare chains: fewer bytes, no table in .rodata for the loader to
# relocate, and no slower on the corpus), -fno-tree-sink (computations stay
# where they are written rather than moved into the branches that use them,
# which here costs moves and spills), -fno-tree-scev-cprop (final values of
# loop counters are not worked out past the loop, where they only fill
# registers: 16 bytes less, no count moves), -fno-tree-reassoc (sums and
# masks are kept in the order written, not regrouped, which here only takes
# an extra register and a move: 16 bytes less, one instruction less on the
# densest tick), -mframe-header-opt (a caller whose callees are all known to
# leave the o32 argument save area alone does not set aside those 16 bytes
# of frame: 4 bytes less code, no count moves), -mno-explicit-relocs
# (symbol addresses and load waits left to the assembler's macros: it knows
# that an lwl and lwr into one register need no wait between them, where
# the compiler put a nop: 20 bytes less, no count moves). -fno-shrink-wrap
# was tried: 32 bytes less, one instruction more on every call;
# --param=max-hoist-depth=1 (hoisting only to the block above the branches)
# saved 16 bytes and made the fast loop faster once, but on today's loop it
# costs the corpus's costliest call 57 instructions.
set(KELVORA_TARGET_CORE_OPTIONS
  -march=r3000 -msoft-float -Os
  -fno-move-loop-invariants -mno-check-zero-division -fno-jump-tables -fno-tree-sink -fno-tree-scev-cprop
  -fno-tree-reassoc -mframe-header-opt -mno-explicit-relocs
  -isystem ${CMAKE_CURRENT_LIST_DIR}/../tests/target/soft-float-include
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-unwind-tables -fno-asynchronous-unwind-tables
  -mno-abicalls -fno-pic -G0
  -fstack-usage -fcallgraph-info=su)
