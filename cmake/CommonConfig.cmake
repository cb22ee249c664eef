# One interface target that every kesta target links: standard, warnings and strict Qt defines.
add_library(kesta_config INTERFACE)
target_compile_features(kesta_config INTERFACE cxx_std_20)
target_compile_options(kesta_config INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_compile_definitions(kesta_config INTERFACE
  QT_NO_CAST_TO_ASCII
  QT_NO_URL_CAST_FROM_STRING
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_USE_QSTRINGBUILDER
  KESTA_VERSION="${PROJECT_VERSION}"
  KESTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# Hardening of every program and library (Debian's dpkg-buildflags set): a stack protector on every
# function with a local array or address taken, control-flow protection, libc's checked copies of the
# string and memory calls where the sizes are known (needs optimisation, so not in Debug builds; not
# with the fuzzers' address sanitizer, which checks those calls itself), and relocations read-only
# and bound at start-up.
target_compile_options(kesta_config INTERFACE -fstack-protector-strong -fcf-protection)
if(NOT KESTA_FUZZ)
  target_compile_options(kesta_config INTERFACE "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
target_link_options(kesta_config INTERFACE LINKER:-z,relro LINKER:-z,now)

# kesta_add_library(name SOURCES... ) : a static library of one subsystem folder.
function(kesta_add_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC kesta_config)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
