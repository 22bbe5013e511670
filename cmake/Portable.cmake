# The portable build: one binary without any shared library, for Linux distributions other than
# the one it is built on, older ones included (RHEL 8 and its rebuilds carry glibc 2.28, RHEL 9
# glibc 2.34). Every library is linked in, glibc, libstdc++ and libgcc too: a binary built here
# against Debian's glibc and linked to it dynamically would need its newer symbol versions.
#
# User and group lookups keep working: glibc has its "files" NSS service built in, so /etc/passwd
# and /etc/group are read as usual. Other NSS services (sss, ldap, systemd) would be modules of
# the host's glibc, which a static binary cannot load safely; it sees the accounts of the files.
# HTTP goes through the host's curl command, with the host's certificate store.
#
# Include before Dependencies.cmake: it makes the library searches find static archives.
option(TORVELUND_PORTABLE "Link every library statically, glibc included" OFF)
if(NOT TORVELUND_PORTABLE)
  return()
endif()

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
add_link_options(-static -s)

find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)

# SQLite's archive leaves its own system libraries to the link.
set_property(TARGET SQLite::SQLite3 APPEND PROPERTY
  INTERFACE_LINK_LIBRARIES m ${CMAKE_DL_LIBS} Threads::Threads)

# Debian ships {fmt} as a shared library only: its compiled part is built here and takes the
# place of the shared library, while every user of fmt::fmt compiles exactly as in other builds.
set(torvelund_fmt_dir ${CMAKE_BINARY_DIR}/portable)
add_library(torvelund_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/portable/fmt_library.cpp)
set_target_properties(torvelund_fmt PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${torvelund_fmt_dir})
target_include_directories(torvelund_fmt PRIVATE
  $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(torvelund_fmt PRIVATE FMT_SHARED FMT_LIB_EXPORT)
set(torvelund_fmt_archive ${torvelund_fmt_dir}/libtorvelund_fmt.a)
get_target_property(fmt_configurations fmt::fmt IMPORTED_CONFIGURATIONS)
foreach(configuration IN LISTS fmt_configurations)
  set_target_properties(fmt::fmt PROPERTIES
    IMPORTED_LOCATION_${configuration} ${torvelund_fmt_archive}
    IMPORTED_SONAME_${configuration} "")
endforeach()
set_target_properties(fmt::fmt PROPERTIES IMPORTED_LOCATION ${torvelund_fmt_archive})
# Builds the archive before anything that links fmt.
set_property(TARGET fmt::fmt APPEND PROPERTY INTERFACE_LINK_LIBRARIES torvelund_fmt)
