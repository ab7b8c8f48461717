# SPDX-License-Identifier: MIT
# Hardening, as dpkg-buildflags gives it with hardening=+all, plus control-
# flow protection where the compiler and target have it.
#
# The caller's flags win: where a recipe's CFLAGS, CXXFLAGS, CPPFLAGS or
# LDFLAGS (or the CMake variables they set) already choose a flag of a
# family (its stack protector, its _FORTIFY_SOURCE, -z lazy), the build adds
# nothing of that family, so the caller's is the only one on the command
# line.  Each flag is probed quietly, in the combination in which it is
# used and with warnings as errors, so that one the compiler would only
# warn about (clang's "argument unused" for another target's flag) is left
# out; one line then says what was chosen.
include(CheckCCompilerFlag)

set(caller_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} $ENV{CPPFLAGS}")
set(caller_link_flags "${CMAKE_SHARED_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_MODULE_LINKER_FLAGS}")
foreach(config RELEASE RELWITHDEBINFO MINSIZEREL DEBUG)
    string(APPEND caller_flags " ${CMAKE_C_FLAGS_${config}} ${CMAKE_CXX_FLAGS_${config}}")
    string(APPEND caller_link_flags " ${CMAKE_SHARED_LINKER_FLAGS_${config}} ${CMAKE_EXE_LINKER_FLAGS_${config}}")
endforeach()

set(zupackage_hardening_chosen "")
set(zupackage_hardening_callers "")

# FLAGS (a list, used together), added for the compilers that take them
# without a word, unless the caller's compile flags match FAMILY.
function(zupackage_add_hardening family)
    string(MAKE_C_IDENTIFIER "ZUPACKAGE_HAS${ARGN}" has_flags)
    if(caller_flags MATCHES "${family}")
        set(zupackage_hardening_callers "${zupackage_hardening_callers} ${CMAKE_MATCH_0}" PARENT_SCOPE)
        return()
    endif()
    list(JOIN ARGN " " joined)
    set(CMAKE_REQUIRED_FLAGS -Werror)
    set(CMAKE_REQUIRED_QUIET ON)
    check_c_compiler_flag("${joined}" ${has_flags})
    if(${has_flags})
        add_compile_options(${ARGN})
        set(zupackage_hardening_chosen "${zupackage_hardening_chosen} ${joined}" PARENT_SCOPE)
    endif()
endfunction()

# A family is any spelling of its flag, on or off (-fno-stack-protector,
# -fcf-protection=none).
zupackage_add_hardening("-f(no-)?stack-protector[-a-z]*" -fstack-protector-strong)
zupackage_add_hardening("-f(no-)?stack-clash-protection" -fstack-clash-protection)
zupackage_add_hardening("-fcf-protection[=a-z,]*" -fcf-protection)
zupackage_add_hardening("-mbranch-protection=[-a-z+]*" -mbranch-protection=standard)
# -Werror=format-security means nothing without -Wformat: GCC refuses it alone.
zupackage_add_hardening("-W(no-)?error=format-security" -Wformat -Werror=format-security)

# The linker's: RELRO, and binding at load, each unless the caller's linker
# flags say otherwise (-z norelro, -z lazy).
foreach(link relro now)
    if(link STREQUAL relro)
        set(family "-z,? *(no)?relro")
    else()
        set(family "-z,? *(now|lazy)")
    endif()
    if(caller_link_flags MATCHES "${family}")
        string(APPEND zupackage_hardening_callers " ${CMAKE_MATCH_0}")
    else()
        add_link_options(LINKER:-z,${link})
        string(APPEND zupackage_hardening_chosen " -z ${link}")
    endif()
endforeach()

# Fortification needs the optimiser (without it glibc only warns), and stays
# out of sanitizer builds: the fortified __printf_chk and friends are not
# checked by AddressSanitizer, which would miss what they read.
if(caller_flags MATCHES "_FORTIFY_SOURCE(=[0-9])?")
    string(APPEND zupackage_hardening_callers " ${CMAKE_MATCH_0}")
elseif(NOT ZUPACKAGE_SANITIZERS)
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
    string(APPEND zupackage_hardening_chosen " -D_FORTIFY_SOURCE=2 (optimised builds)")
endif()

string(STRIP "${zupackage_hardening_chosen}" zupackage_hardening_chosen)
string(STRIP "${zupackage_hardening_callers}" zupackage_hardening_callers)
if(zupackage_hardening_callers)
    set(zupackage_hardening_callers "; the caller's own: ${zupackage_hardening_callers}")
endif()
message(STATUS "zupackage: hardening: ${zupackage_hardening_chosen}${zupackage_hardening_callers}")
