option(WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ON)

add_library(torvelund_warnings INTERFACE)
target_compile_options(torvelund_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wnull-dereference -Wcast-align -Wextra-semi
  $<$<BOOL:${WARNINGS_AS_ERRORS}>:-Werror>)
