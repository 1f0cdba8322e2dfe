# One imported target per C library, found through pkg-config.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

macro(qarn_pkg name)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${ARGN})
endmacro()

qarn_pkg(SODIUM libsodium)
qarn_pkg(ARGON2 libargon2)
qarn_pkg(GLIB glib-2.0 gio-2.0)
qarn_pkg(OPENSSL openssl)
# libssh is built by the project (a patched Debian source package).
include(${CMAKE_CURRENT_LIST_DIR}/Libssh.cmake)
qarn_pkg(LIBSECRET libsecret-1)
qarn_pkg(VTERM vterm)
qarn_pkg(CURL libcurl)
qarn_pkg(PNG libpng zlib)
qarn_pkg(FREERDP freerdp2 freerdp-client2 winpr2)
qarn_pkg(SPDLOG spdlog)
qarn_pkg(SERIALPORT libserialport)
find_package(nlohmann_json 3.11 REQUIRED)
# Boost.Context for the runtime's fibers, linked in statically: the only
# compiled Boost library, small, and one shared library fewer to load.
set(Boost_USE_STATIC_LIBS ON)
find_package(boost_context 1.74 REQUIRED CONFIG)
unset(Boost_USE_STATIC_LIBS)
