# libssh, built by the project: Debian's source package (the upstream
# tarball, Debian's patches in the order of debian/patches/series) with our
# patches of cmake/libssh/ on top, as a static library. Every download is
# checked against the SHA-256 pinned here (the values of Debian's signed
# Sources index). A Debian security update of libssh is taken by moving the
# pins to its version: the pool drops a superseded version, and a fresh
# checkout then fails here until they are moved.
#
# The version is Debian 13's 0.11.5-0+deb13u1, in the main archive's pool,
# with every fix of libssh's security releases up to 0.11.5. Debian 12's
# 0.10.6-0+deb12u3 has the same fixes backported, but its source is only in
# the security archive, which the project's machines do not reach; the main
# pool's 0.10.6-0+deb12u2 lacks them.
#
# It is built at configure time, once per checkout and again when this file
# or a patch changes, into QARN_DEPS_DIR/libssh, and shared by every build
# folder of the checkout (build/, build-fuzz/): no compiler launcher, no
# sanitizer flags, so neither the sanitizer build nor ccache carries its
# objects.
set(QARN_LIBSSH_VERSION 0.11.5)
set(QARN_LIBSSH_DEBIAN_REVISION 0+deb13u1)
set(QARN_LIBSSH_ORIG_SHA256 6898ba9dd836d618b71dc7a4bb786a502c173cef5cafbf20fe5e0567ba4ea30c)
set(QARN_LIBSSH_DEBIAN_SHA256 00576a30d068e87813f96b1b8405d249d7fdaf75b9e61c5af775910dc15022fd)
# Ours, applied after Debian's, in this order.
set(QARN_LIBSSH_PATCHES ${CMAKE_CURRENT_LIST_DIR}/libssh/packet-filter-rekey.patch)

set(QARN_DEPS_DIR ${PROJECT_SOURCE_DIR}/.deps CACHE PATH "Where the libraries the project builds itself are kept")
set(QARN_DEBIAN_ARCHIVE "" CACHE STRING "Debian archive whose pool has the source packages (empty: the one of apt's sources)")

# The Debian archive of the machine's apt sources (deb822 .sources files or
# sources.list lines): any mirror will do, the hashes are pinned.
function(qarn_debian_archive out)
  if(QARN_DEBIAN_ARCHIVE)
    set(${out} ${QARN_DEBIAN_ARCHIVE} PARENT_SCOPE)
    return()
  endif()
  file(GLOB files /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list)
  foreach(f IN LISTS files ITEMS /etc/apt/sources.list)
    if(NOT EXISTS ${f})
      continue()
    endif()
    file(STRINGS ${f} lines REGEX "^[ \t]*(URIs:|deb )")
    foreach(line IN LISTS lines)
      string(REGEX MATCHALL "[a-z]+://[^ \t]+" uris "${line}")
      foreach(uri IN LISTS uris)
        string(REGEX REPLACE "/+$" "" uri ${uri})
        if(uri MATCHES "/debian$")
          set(${out} ${uri} PARENT_SCOPE)
          return()
        endif()
      endforeach()
    endforeach()
  endforeach()
  message(FATAL_ERROR "libssh: no Debian archive in apt's sources; set QARN_DEBIAN_ARCHIVE to one (the URL that ends in /debian)")
endfunction()

function(qarn_libssh_download name sha256 out)
  set(path ${QARN_DEPS_DIR}/downloads/${name})
  if(EXISTS ${path})
    file(SHA256 ${path} have)
    if(have STREQUAL sha256)
      set(${out} ${path} PARENT_SCOPE)
      return()
    endif()
    file(REMOVE ${path})
  endif()
  string(REPLACE "+" "%2B" url_name ${name})
  qarn_debian_archive(archive)
  set(url ${archive}/pool/main/libs/libssh/${url_name})
  message(STATUS "libssh: downloading ${name}")
  file(DOWNLOAD ${url} ${path}.part INACTIVITY_TIMEOUT 60 STATUS status)
  list(GET status 0 code)
  if(NOT code EQUAL 0)
    file(REMOVE ${path}.part)
    list(GET status 1 why)
    message(FATAL_ERROR "libssh: ${url}: ${why}. When Debian has replaced "
      "libssh ${QARN_LIBSSH_VERSION}-${QARN_LIBSSH_DEBIAN_REVISION}, move the pins of cmake/Libssh.cmake to the new version.")
  endif()
  file(SHA256 ${path}.part have)
  if(NOT have STREQUAL sha256)
    file(REMOVE ${path}.part)
    message(FATAL_ERROR "libssh: ${url} has the SHA-256 ${have}, not the pinned ${sha256}")
  endif()
  file(RENAME ${path}.part ${path})
  set(${out} ${path} PARENT_SCOPE)
endfunction()

function(qarn_libssh_run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "libssh: ${what} failed:\n${out}")
  endif()
endfunction()

function(qarn_libssh_build prefix)
  qarn_libssh_download(libssh_${QARN_LIBSSH_VERSION}.orig.tar.xz ${QARN_LIBSSH_ORIG_SHA256} orig)
  qarn_libssh_download(libssh_${QARN_LIBSSH_VERSION}-${QARN_LIBSSH_DEBIAN_REVISION}.debian.tar.xz
    ${QARN_LIBSSH_DEBIAN_SHA256} debian)
  set(work ${prefix}.work)
  file(REMOVE_RECURSE ${work})
  file(ARCHIVE_EXTRACT INPUT ${orig} DESTINATION ${work})
  set(src ${work}/libssh-${QARN_LIBSSH_VERSION})
  file(ARCHIVE_EXTRACT INPUT ${debian} DESTINATION ${src})
  find_program(QARN_PATCH patch REQUIRED)
  file(STRINGS ${src}/debian/patches/series series REGEX "^[^#]")
  set(patches)
  foreach(entry IN LISTS series)
    string(STRIP "${entry}" entry)
    if(entry)
      list(APPEND patches ${src}/debian/patches/${entry})
    endif()
  endforeach()
  foreach(patch IN LISTS patches QARN_LIBSSH_PATCHES)
    qarn_libssh_run("applying ${patch}" ${QARN_PATCH} -p1 -N -s -d ${src} -i ${patch})
  endforeach()
  # What the program uses: the client, the server part for its message
  # callbacks (forwarded channels), zlib, OpenSSL. No GSSAPI, no SFTP (the
  # program has its own client), no pcap, examples or tests. The hardening
  # flags are Debian's.
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  if(cores GREATER 4)
    set(cores 4)
  endif()
  message(STATUS "libssh: building ${QARN_LIBSSH_VERSION}-${QARN_LIBSSH_DEBIAN_REVISION} with our patches (once per checkout)")
  qarn_libssh_run("configuring" ${CMAKE_COMMAND} -S ${src} -B ${work}/build -G ${CMAKE_GENERATOR}
    -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-O2
    "-DCMAKE_C_FLAGS=-D_FORTIFY_SOURCE=2 -fcf-protection"
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIB=OFF
    -DWITH_SERVER=ON -DWITH_ZLIB=ON -DWITH_GSSAPI=OFF -DWITH_SFTP=OFF -DWITH_PCAP=OFF -DWITH_NACL=OFF
    -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF
    -DWITH_SYMBOL_VERSIONING=OFF -DCMAKE_INSTALL_PREFIX=${work}/install -DCMAKE_INSTALL_LIBDIR=lib
    -DLIB_INSTALL_DIR=${work}/install/lib)
  qarn_libssh_run("building" ${CMAKE_COMMAND} --build ${work}/build -j ${cores})
  qarn_libssh_run("installing" ${CMAKE_COMMAND} --install ${work}/build)
  file(REMOVE_RECURSE ${prefix})
  file(RENAME ${work}/install ${prefix})
  file(REMOVE_RECURSE ${work})
endfunction()

file(SHA256 ${CMAKE_CURRENT_LIST_FILE} key)
foreach(patch IN LISTS QARN_LIBSSH_PATCHES)
  file(SHA256 ${patch} patch_key)
  string(SHA256 key "${key}${patch_key}")
  # A changed patch configures the build folders again, which rebuilds libssh.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patch})
endforeach()
# One place whatever the pins, so that new pins recompile only what includes
# libssh's headers; its "key" file says which pins and patches it holds.
set(QARN_LIBSSH_PREFIX ${QARN_DEPS_DIR}/libssh)
function(qarn_libssh_current out)
  set(have "")
  if(EXISTS ${QARN_LIBSSH_PREFIX}/lib/libssh.a AND EXISTS ${QARN_LIBSSH_PREFIX}/key)
    file(READ ${QARN_LIBSSH_PREFIX}/key have)
  endif()
  if(have STREQUAL key)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
qarn_libssh_current(current)
if(NOT current)
  # Two build folders configured at once build it once.
  file(MAKE_DIRECTORY ${QARN_DEPS_DIR}/downloads)
  file(LOCK ${QARN_DEPS_DIR}/libssh.lock GUARD PROCESS TIMEOUT 600)
  qarn_libssh_current(current)
  if(NOT current)
    qarn_libssh_build(${QARN_LIBSSH_PREFIX})
    file(WRITE ${QARN_LIBSSH_PREFIX}/key ${key})
  endif()
  file(LOCK ${QARN_DEPS_DIR}/libssh.lock RELEASE)
endif()

# The static library needs what libssh itself links: libcrypto, zlib, threads.
qarn_pkg(LIBSSH_CRYPTO libcrypto)
qarn_pkg(LIBSSH_ZLIB zlib)
add_library(qarn_libssh STATIC IMPORTED GLOBAL)
set_target_properties(qarn_libssh PROPERTIES
  IMPORTED_LOCATION ${QARN_LIBSSH_PREFIX}/lib/libssh.a
  INTERFACE_INCLUDE_DIRECTORIES ${QARN_LIBSSH_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS LIBSSH_STATIC=1
  INTERFACE_LINK_LIBRARIES "PkgConfig::LIBSSH_CRYPTO;PkgConfig::LIBSSH_ZLIB;Threads::Threads")
