# The portable build: the tool linked with -static against the cut-down libcurl that
# scripts/build-portable.sh builds (TG_PORTABLE_CURL is its prefix) and Debian's static
# OpenSSL, zlib, expat and c-ares archives. Included before the libraries are looked for,
# so every find_package below and in the top-level file settles on the archives.

if(NOT EXISTS "${TG_PORTABLE_CURL}/lib/libcurl.a")
  message(FATAL_ERROR "TG_PORTABLE needs TG_PORTABLE_CURL set to the prefix of a static "
    "libcurl (found no lib/libcurl.a under \"${TG_PORTABLE_CURL}\"): build one with "
    "scripts/build-portable.sh")
endif()
if(TG_SANITIZE)
  message(FATAL_ERROR "TG_PORTABLE and TG_SANITIZE cannot be combined: the sanitizers need the shared runtime")
endif()

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
set(CURL_NO_CURL_CMAKE ON)
set(CURL_INCLUDE_DIR "${TG_PORTABLE_CURL}/include" CACHE PATH "" FORCE)
set(CURL_LIBRARY "${TG_PORTABLE_CURL}/lib/libcurl.a" CACHE FILEPATH "" FORCE)

find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_library(TG_CARES_LIBRARY NAMES libcares.a cares REQUIRED)

# A static libcurl names none of the libraries it needs.
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  ${TG_CARES_LIBRARY} OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)

# --version tells where the libcurl came from and how it was configured.
file(STRINGS "${TG_PORTABLE_CURL}/SOURCE_VERSION" TG_CURL_SOURCE_VERSION LIMIT_COUNT 1)
file(STRINGS "${TG_PORTABLE_CURL}/CONFIGURE_OPTIONS" tg_curl_options)
list(JOIN tg_curl_options " " TG_CURL_CONFIGURE_OPTIONS)

function(tg_portable_describe)
  target_compile_definitions(tg_transport PRIVATE
    TG_PORTABLE_BUILD=1
    "TG_CURL_SOURCE_VERSION=\"${TG_CURL_SOURCE_VERSION}\""
    "TG_CURL_CONFIGURE_OPTIONS=\"${TG_CURL_CONFIGURE_OPTIONS}\"")
endfunction()
cmake_language(DEFER CALL tg_portable_describe)
