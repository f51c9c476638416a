# Cross build for 64-bit ARM devices with Debian's cross compiler and the arm64 libraries
# installed through multiarch (scripts/install-deps.sh arm64):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Multiarch keeps the arm64 libraries in /usr/lib/aarch64-linux-gnu beside the build machine's;
# packages are looked up only there (and in the architecture-independent directories), never in
# the build machine's own library directory.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# yaml-cpp's development package cannot be installed for two architectures at once; its arm64
# files are unpacked here by the install script.
set(QUORVEL_YAML_CPP_ARM64 /usr/local/lib/quorvel-cross/yaml-cpp-arm64)
if(NOT DEFINED yaml-cpp_DIR AND EXISTS ${QUORVEL_YAML_CPP_ARM64}/usr/lib/aarch64-linux-gnu/cmake/yaml-cpp)
  set(yaml-cpp_DIR ${QUORVEL_YAML_CPP_ARM64}/usr/lib/aarch64-linux-gnu/cmake/yaml-cpp CACHE PATH "")
endif()

# Unit tests run under qemu (CTest and GoogleTest discovery use the emulator).
find_program(QUORVEL_QEMU_AARCH64 qemu-aarch64-static)
if(QUORVEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_QEMU_AARCH64})
endif()

