# Hardening of the optimised, uninstrumented builds: the protections Debian
# builds its packages with (dpkg-buildflags), written out here so that every
# system that builds the program gets them, not only one with dpkg-dev.
#
#   -D_FORTIFY_SOURCE=2              checked variants of the libc string and
#                                    memory calls whose sizes are known
#   -fstack-protector-strong         a canary in every function with a local
#                                    array or an address taken
#   -Wformat -Werror=format-security no printf-style call with a format that
#                                    is not a literal
#   PIE                              the program is loaded at a random address
#   -z relro -z now                  every relocation resolved at start, and
#                                    the tables made read-only after it
#   -fstack-clash-protection         a large stack frame cannot jump over the
#                                    guard page
#   -fcf-protection                  indirect branch and return checks (x86)
#
# The sanitizer and fuzz builds get none of it: the sanitizers check the same
# calls themselves, and the fortified variants beside them get in their way
# (and warn). Neither -g nor the optimisation level is touched.
option(BGT_HARDENING "Build with the hardening flags (not in sanitizer or fuzz builds)" ON)
if(NOT BGT_HARDENING OR BGT_SANITIZE OR BGT_FUZZ)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
check_pie_supported(OUTPUT_VARIABLE _bgt_pie_error LANGUAGES CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(WARNING "The linker cannot make position independent executables: ${_bgt_pie_error}")
endif()

# The fortified calls need the optimiser (glibc warns without it), so not in
# a Debug build. A compiler that defines _FORTIFY_SOURCE itself (some
# distributions' do, with a level of their own) would warn about the
# redefinition; undefining it first makes the level the same everywhere.
add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
add_link_options(-Wl,-z,relro -Wl,-z,now)

# Not every compiler and target has these; the build goes on without them.
check_cxx_compiler_flag(-fstack-clash-protection BGT_HAVE_STACK_CLASH_PROTECTION)
if(BGT_HAVE_STACK_CLASH_PROTECTION)
  add_compile_options(-fstack-clash-protection)
endif()
check_cxx_compiler_flag(-fcf-protection BGT_HAVE_CF_PROTECTION)
if(BGT_HAVE_CF_PROTECTION)
  add_compile_options(-fcf-protection)
endif()
# The libraries are built position independent as well (-fPIC). They are only
# ever linked into our own executables, where nothing can interpose their
# functions, so the compiler may inline and call them directly as it does
# without -fPIC.
check_cxx_compiler_flag(-fno-semantic-interposition BGT_HAVE_NO_SEMANTIC_INTERPOSITION)
if(BGT_HAVE_NO_SEMANTIC_INTERPOSITION)
  add_compile_options(-fno-semantic-interposition)
endif()
