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

# kesta_add_library(name SOURCES... ) : a static library of one subsystem folder.
function(kesta_add_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC kesta_config)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
