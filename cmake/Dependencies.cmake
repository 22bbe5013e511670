# Every dependency is a Debian package (scripts/install-deps.sh); nothing is fetched at build time.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(libhs REQUIRED IMPORTED_TARGET libhs)
pkg_check_modules(yaml_cpp REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(re2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(yara REQUIRED IMPORTED_TARGET yara)

# libyara's archive leaves what its own modules use (magic, the cuckoo module's JSON, hashes and
# their compression libraries) to the link of the portable binary.
if(TORVELUND_PORTABLE)
  set_property(TARGET PkgConfig::yara APPEND PROPERTY
    INTERFACE_LINK_LIBRARIES magic lzma bz2 z jansson OpenSSL::Crypto m ${CMAKE_DL_LIBS})
endif()
