# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 libraries installed through
# multiarch; scripts/setup --arm installs them and configures build/arm.
# Executables of the build (the tests) run under qemu's user mode.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The arm64 packages that cannot be installed beside the machine's own are
# unpacked into this folder (headers, pkg-config files, static libraries and
# the shared libraries the tests load).
set(TESMOR_CROSS_EXTRA "" CACHE PATH "Folder of unpacked arm64 packages")
# The compile checks read this file again, in this process: the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESMOR_CROSS_EXTRA)
set(CMAKE_PREFIX_PATH ${TESMOR_CROSS_EXTRA}/usr)
set(tesmor_cross_libs ${TESMOR_CROSS_EXTRA}/usr/lib/aarch64-linux-gnu)

# pkg-config reads only arm64 files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig:${tesmor_cross_libs}/pkgconfig")
# Nor does it name the folders the compiler searches anyway. Named with -I,
# the multiarch header folder (/usr/include/aarch64-linux-gnu, which the
# arm64 C library's headers share with the libraries') would come before
# the cross compiler's own C library headers, of another build of the C
# library: its pthread.h beside the other one's bits/ does not compile.
set(ENV{PKG_CONFIG_SYSTEM_INCLUDE_PATH} "/usr/include/aarch64-linux-gnu:/usr/include")
# Libraries named by plain name (glslang's SPIR-V tools) come from there too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${tesmor_cross_libs} -Wl,-rpath-link,${tesmor_cross_libs}")

# The machine's own libraries are never found in place of arm64 ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# They run on the arm64 C library installed through multiarch, its loader
# and its libc.so.6 from one package, and never on the cross compiler's
# loader (/usr/aarch64-linux-gnu): that one may come from an older build of
# the C library than the multiarch libc.so.6 it would load, and the two
# disagree on the layout of the loader's private data (the lists of thread
# stacks), so that starting a thread can spin for ever.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L / -E LD_LIBRARY_PATH=${tesmor_cross_libs})
