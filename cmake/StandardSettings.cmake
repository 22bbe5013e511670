# Build settings shared by every target of the project: link PRIVATE to torvelund_settings.
option(ENABLE_SANITIZER_ADDRESS "Build with AddressSanitizer" OFF)
option(ENABLE_SANITIZER_UNDEFINED_BEHAVIOR "Build with UndefinedBehaviorSanitizer" OFF)
option(ENABLE_SANITIZER_THREAD "Build with ThreadSanitizer" OFF)
option(ENABLE_CLANG_TIDY "Run clang-tidy while compiling" OFF)
option(TORVELUND_FUZZ "Build the libFuzzer targets of tests/fuzz (clang only)" OFF)

add_library(torvelund_settings INTERFACE)
target_compile_features(torvelund_settings INTERFACE cxx_std_20)
target_compile_definitions(torvelund_settings INTERFACE
  TORVELUND_VERSION="${PROJECT_VERSION}"
  $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

set(sanitizers "")
if(ENABLE_SANITIZER_ADDRESS)
  list(APPEND sanitizers address)
endif()
if(ENABLE_SANITIZER_UNDEFINED_BEHAVIOR)
  list(APPEND sanitizers undefined)
endif()
if(ENABLE_SANITIZER_THREAD)
  list(APPEND sanitizers thread)
endif()
if(TORVELUND_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TORVELUND_FUZZ needs clang (CXX=clang++): libFuzzer is part of clang")
  endif()
  # Everything is instrumented for libFuzzer's coverage; the fuzz programs link its driver.
  target_compile_options(torvelund_settings INTERFACE -fsanitize=fuzzer-no-link)
  list(APPEND sanitizers address undefined)
  list(REMOVE_DUPLICATES sanitizers)
endif()
if(sanitizers)
  list(JOIN sanitizers "," sanitizer_list)
  target_compile_options(torvelund_settings INTERFACE
    -fsanitize=${sanitizer_list} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(torvelund_settings INTERFACE -fsanitize=${sanitizer_list})
endif()

if(ENABLE_CLANG_TIDY)
  find_program(CLANG_TIDY_EXE NAMES clang-tidy REQUIRED)
  set(CMAKE_CXX_CLANG_TIDY ${CLANG_TIDY_EXE})
endif()
