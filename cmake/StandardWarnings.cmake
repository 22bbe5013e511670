# Developers' and CI's builds turn warnings into errors (scripts/test.sh sets it); a packager's
# build, with its own flags and compiler, must not fail on a new compiler's warning.
option(WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

add_library(torvelund_warnings INTERFACE)
target_compile_options(torvelund_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference -Wcast-align -Wextra-semi
  # Aggregates here give every member a default; leaving the trailing ones out is intended.
  -Wno-missing-field-initializers
  $<$<BOOL:${WARNINGS_AS_ERRORS}>:-Werror>
  # GCC 12 at -O2 and above takes `"literal" + std::string` for overlapping copies (GCC bug
  # 105329): the warning stays, as a warning.
  $<$<AND:$<BOOL:${WARNINGS_AS_ERRORS}>,$<CXX_COMPILER_ID:GNU>>:-Wno-error=restrict>)
