# SPDX-License-Identifier: MIT
# Hardening, as dpkg-buildflags gives it with hardening=+all, plus control-
# flow protection where the compiler and target have it.  Each flag is
# probed with warnings as errors, so that one the compiler would only warn
# about (clang's "argument unused" for another target's flag) is left out,
# and the caller's own choice of _FORTIFY_SOURCE (a recipe's =3, or -U) is
# kept.
include(CheckCCompilerFlag)

# FLAG, added for the languages whose compilers take it without a word.
function(zupackage_add_checked_flag flag)
    string(MAKE_C_IDENTIFIER "ZUPACKAGE_HAS${flag}" has_flag)
    set(CMAKE_REQUIRED_FLAGS -Werror)
    check_c_compiler_flag(${flag} ${has_flag})
    if(${has_flag})
        add_compile_options(${flag})
    endif()
endfunction()

foreach(flag -fstack-protector-strong -Wformat -Werror=format-security -fcf-protection
        -mbranch-protection=standard)
    zupackage_add_checked_flag(${flag})
endforeach()
add_link_options(LINKER:-z,relro LINKER:-z,now)

# Fortification needs the optimiser (without it glibc only warns), and stays
# out of sanitizer builds: the fortified __printf_chk and friends are not
# checked by AddressSanitizer, which would miss what they read.
set(caller_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} $ENV{CPPFLAGS}")
foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
    string(APPEND caller_flags " ${CMAKE_C_FLAGS_${config}} ${CMAKE_CXX_FLAGS_${config}}")
endforeach()
if(NOT ZUPACKAGE_SANITIZERS AND NOT caller_flags MATCHES "_FORTIFY_SOURCE")
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
