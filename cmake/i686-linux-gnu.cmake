# The robot controller: 32-bit x86 Linux. Builds with the host's GCC in
# -m32 mode against Debian's i386 multiarch libraries (scripts/setup.sh
# installs them) and runs test programs under qemu-i386 when this kernel
# cannot run them itself.
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
#
# FTBRIDGE_I386_SSE2=ON adds -msse2 -mfpmath=sse for a controller whose CPU
# has SSE2: the i386 default computes doubles on the x87 unit with 80-bit
# intermediates, whose results differ in the last bits from every 64-bit
# build and vary with register spills.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

# The top-level CMakeLists.txt applies it as compile options: initial flags
# would keep the first configure's choice in the cache for good.
option(FTBRIDGE_I386_SSE2 "Compute floating point with SSE2 instead of the x87 unit" OFF)
set(i386_flags "-m32")
set(CMAKE_C_FLAGS_INIT "${i386_flags}")
set(CMAKE_CXX_FLAGS_INIT "${i386_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# xmlrpc-c's i386 packages cannot be installed beside the amd64 ones, so
# setup.sh unpacks them into a folder of their own. Only their static
# libraries are linked: the unpacked shared ones are on no loader path, and
# the binary then needs nothing of xmlrpc-c on the controller.
set(FTBRIDGE_I386_XMLRPC_ROOT "/opt/ftbridge-i386/xmlrpc-c" CACHE PATH
  "Where scripts/setup.sh unpacked xmlrpc-c's i386 packages")
list(APPEND CMAKE_FIND_ROOT_PATH "${FTBRIDGE_I386_XMLRPC_ROOT}")
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .so)
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${FTBRIDGE_I386_XMLRPC_ROOT}/usr/include")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${FTBRIDGE_I386_XMLRPC_ROOT}/usr/include")

# Tests run through the emulator unless this kernel runs i386 programs
# itself; FTBRIDGE_TEST_EMULATOR tells the tests which emulator they are in,
# so that they can skip what it cannot do.
find_program(FTBRIDGE_QEMU_I386 qemu-i386)
find_program(FTBRIDGE_ENV env)
set(FTBRIDGE_I386_NATIVE OFF CACHE BOOL "This kernel runs i386 programs without an emulator")
if(NOT FTBRIDGE_I386_NATIVE AND FTBRIDGE_QEMU_I386)
  set(FTBRIDGE_TEST_EMULATOR ${FTBRIDGE_QEMU_I386})
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${FTBRIDGE_ENV} FTBRIDGE_TEST_EMULATOR=${FTBRIDGE_TEST_EMULATOR} ${FTBRIDGE_TEST_EMULATOR})
endif()
