# 32-bit x86 with an SSE2 baseline: runs on any SSE2 processor, statically
# linked, and under qemu-i386 where the kernel cannot execute it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(i386Flags "-m32 -march=i686 -mtune=generic -msse2 -mfpmath=sse")
set(CMAKE_C_FLAGS_INIT "${i386Flags}")
set(CMAKE_CXX_FLAGS_INIT "${i386Flags}")
set(CMAKE_ASM_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
find_program(qemuI386 qemu-i386 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${qemuI386}")
