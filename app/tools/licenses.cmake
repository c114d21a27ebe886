# The build step that writes "licenses.json" (app/tools/licenses.cpp) from the libraries the
# program links.
#
# The program's link list is walked through the project's own targets down to the imported
# targets of outside libraries; each imported target names its pkg-config modules here, so a
# library added to a target without an entry below stops the configuration instead of going
# unlisted.
set(ORTEG_LINKED_MODULES_fmt::fmt fmt)
set(ORTEG_LINKED_MODULES_CURL::libcurl libcurl)
set(ORTEG_LINKED_MODULES_nlohmann_json::nlohmann_json nlohmann_json)
set(ORTEG_LINKED_MODULES_tomlplusplus::tomlplusplus tomlplusplus)
set(ORTEG_LINKED_MODULES_PkgConfig::SODIUM libsodium)
set(ORTEG_LINKED_MODULES_PkgConfig::LIBZIP libzip)
if(WIN32)
  set(ORTEG_LINKED_MODULES_PkgConfig::BROTLI libbrotlidec)
  # Windows' own DLLs, named by their import libraries: they ship with the system. (uuid is
  # mingw-w64's code, listed with its runtime, which every program links.)
  foreach(system advapi32 bcrypt dwmapi gdi32 ntdll ole32 shell32 shlwapi user32 ws2_32 uuid)
    set(ORTEG_LINKED_MODULES_${system} "")
  endforeach()
  # winpthreads, listed with the runtimes below.
  set(ORTEG_LINKED_MODULES_Threads::Threads "")
else()
  set(ORTEG_LINKED_MODULES_OpenSSL::Crypto libcrypto)
  set(ORTEG_LINKED_MODULES_OpenSSL::SSL libssl)
  set(ORTEG_LINKED_MODULES_PkgConfig::BROTLI libbrotlienc libbrotlidec)
  set(ORTEG_LINKED_MODULES_PkgConfig::WEBKIT webkit2gtk-4.1 gtk+-3.0)
  set(ORTEG_LINKED_MODULES_PkgConfig::SECRET libsecret-1)
  set(ORTEG_LINKED_MODULES_PkgConfig::GIO_UNIX gio-unix-2.0)
  set(ORTEG_LINKED_MODULES_PkgConfig::GTK gtk+-3.0)
  set(ORTEG_LINKED_MODULES_PkgConfig::XSHAPE x11 xext)
  # Part of the C library.
  set(ORTEG_LINKED_MODULES_Threads::Threads "")
endif()

# The Windows program is linked statically, so it carries its libraries and owes each its
# licence text. scripts/windows-deps builds them from Debian's source packages (or copies
# Debian's own Windows build), so the text is the copyright file of that source package, which
# the build machine has under its documentation folder through the Linux package of the same
# source (the key of scripts/windows-deps holds those packages' versions): module -> package.
set(ORTEG_DEBIAN_DOC "/usr/share/doc" CACHE PATH
    "Where the build machine keeps each Debian package's copyright file")
set(ORTEG_WINDOWS_TEXT_libsodium libsodium-dev)
set(ORTEG_WINDOWS_TEXT_libzip libzip-dev)
set(ORTEG_WINDOWS_TEXT_zlib libz-mingw-w64-dev)
set(ORTEG_WINDOWS_TEXT_libcurl libcurl4-openssl-dev)
set(ORTEG_WINDOWS_TEXT_fmt libfmt-dev)
set(ORTEG_WINDOWS_TEXT_libbrotlicommon libbrotli-dev)
set(ORTEG_WINDOWS_TEXT_nlohmann_json nlohmann-json3-dev)
set(ORTEG_WINDOWS_TEXT_tomlplusplus libtomlplusplus-dev)
# What the compiler links into every program by itself (-static): the C++ library and libgcc,
# mingw-w64's C runtime and its winpthreads, each with the Debian package it comes from, whose
# version is theirs.
set(ORTEG_WINDOWS_RUNTIMES libstdc++ mingw-w64 winpthreads)
set(ORTEG_WINDOWS_TEXT_libstdc++ g++-mingw-w64-x86-64-posix)
set(ORTEG_WINDOWS_TEXT_mingw-w64 mingw-w64-x86-64-dev)
set(ORTEG_WINDOWS_TEXT_winpthreads mingw-w64-x86-64-dev)

# orteg_debian_version(<var> <package>): the upstream version of an installed Debian package.
function(orteg_debian_version out_var package)
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" "${package}"
                  OUTPUT_VARIABLE version RESULT_VARIABLE status ERROR_QUIET)
  # [epoch:]upstream[-revision]
  if(NOT status EQUAL 0 OR NOT version MATCHES "^([0-9]+:)?([0-9][^-]*)(-[^-]+)?$")
    message(FATAL_ERROR "licenses: no version of the Debian package ${package}, whose licence "
                        "text the Windows program's list carries")
  endif()
  set(${out_var} "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

# orteg_windows_licence_args(<var> <modules>...): the generator's arguments for the Windows
# program: the runtimes and the header-only libraries with their versions (pkg-config knows
# neither), the WebView2 loader the program ships beside it, and a licence text for each.
function(orteg_windows_licence_args out_var)
  set(args --with-texts)
  set(inputs "")
  foreach(runtime ${ORTEG_WINDOWS_RUNTIMES})
    orteg_debian_version(version "${ORTEG_WINDOWS_TEXT_${runtime}}")
    list(APPEND args --module "${runtime}" --version "${runtime}=${version}")
  endforeach()
  # Header-only in the prefix: their versions from their own headers.
  list(APPEND args --version "nlohmann_json=${nlohmann_json_VERSION}")
  set(toml_header "${ORTEG_WINDOWS_PREFIX}/include/toml++/impl/version.h")
  file(STRINGS "${toml_header}" toml_lines REGEX "#define TOML_LIB_(MAJOR|MINOR|PATCH) ")
  set(toml_version "")
  foreach(part MAJOR MINOR PATCH)
    string(REGEX MATCH "TOML_LIB_${part} ([0-9]+)" found "${toml_lines}")
    if(NOT found)
      message(FATAL_ERROR "licenses: ${toml_header} gives no version")
    endif()
    list(APPEND toml_version "${CMAKE_MATCH_1}")
  endforeach()
  list(JOIN toml_version "." toml_version)
  list(APPEND args --version "tomlplusplus=${toml_version}")
  # Every Debian text the table names, for the modules the program links (the generator refuses
  # a text for a library it does not list).
  set(text_modules ${ARGN} ${ORTEG_WINDOWS_RUNTIMES} libbrotlicommon zlib)
  list(REMOVE_DUPLICATES text_modules)
  foreach(module ${text_modules})
    if(DEFINED "ORTEG_WINDOWS_TEXT_${module}")
      set(text "${ORTEG_DEBIAN_DOC}/${ORTEG_WINDOWS_TEXT_${module}}/copyright")
      list(APPEND args --text "${module}=${text}")
      list(APPEND inputs "${text}")
    endif()
  endforeach()
  # The SDK's loader, with the licence and version scripts/windows-deps keeps beside it.
  set(sdk "${ORTEG_WINDOWS_PREFIX}/webview2")
  file(STRINGS "${sdk}/VERSION" sdk_version LIMIT_COUNT 1)
  list(APPEND args --module WebView2Loader --version "WebView2Loader=${sdk_version}"
       --text "WebView2Loader=${sdk}/LICENSE.txt")
  list(APPEND inputs "${sdk}/LICENSE.txt" "${sdk}/VERSION")
  set(${out_var} "${args}" PARENT_SCOPE)
  set(${out_var}_INPUTS "${inputs}" PARENT_SCOPE)
endfunction()

# orteg_linked_modules(<var> <item>...): the pkg-config modules of everything the items link,
# directly or through the project's targets.
function(orteg_linked_modules out_var)
  set(modules "")
  set(seen "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue item)
    # A static library's private dependencies reach its users as $<LINK_ONLY:...>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen OR item STREQUAL "")
      continue()
    endif()
    list(APPEND seen "${item}")
    # Imported targets are seen only in the folder that found them, so the table decides first.
    if(DEFINED "ORTEG_LINKED_MODULES_${item}")
      list(APPEND modules ${ORTEG_LINKED_MODULES_${item}})
      continue()
    endif()
    set(imported FALSE)
    if(TARGET "${item}")
      get_target_property(imported "${item}" IMPORTED)
    endif()
    if(NOT TARGET "${item}" OR imported)
      message(FATAL_ERROR "licenses: the program links ${item}; name its pkg-config modules "
                          "(none for one of Windows' own DLLs) in app/tools/licenses.cmake so "
                          "that its licence is listed")
    endif()
    get_target_property(direct "${item}" LINK_LIBRARIES)
    get_target_property(interface "${item}" INTERFACE_LINK_LIBRARIES)
    foreach(list_var direct interface)
      if(${list_var})
        list(APPEND queue ${${list_var}})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES modules)
  list(SORT modules)
  set(${out_var} "${modules}" PARENT_SCOPE)
endfunction()

# orteg_page_licenses(OUT <licenses.json> LIBS <items>... OUTPUTS <var>)
function(orteg_page_licenses)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUT;OUTPUTS" "LIBS")
  orteg_linked_modules(modules ${arg_LIBS})
  set(module_args "")
  foreach(module ${modules})
    list(APPEND module_args --module "${module}")
  endforeach()
  set(packages "${PROJECT_SOURCE_DIR}/node_modules/@fontsource-variable")
  if(WIN32)
    # pkg-config reads the Windows prefix's modules alone, as the configuration's checks did.
    set(run "${CMAKE_COMMAND}" -E env "PKG_CONFIG_LIBDIR=${ORTEG_WINDOWS_PREFIX}/lib/pkgconfig"
        "PKG_CONFIG_PATH=" "PKG_CONFIG_SYSROOT_DIR=" $<TARGET_FILE:licenses>)
    set(platform windows-x86_64)
    orteg_windows_licence_args(extra ${modules})
    set(inputs ${extra_INPUTS})
  else()
    set(run licenses)
    set(platform linux-x86_64)
    set(extra "")
    set(inputs "")
  endif()
  add_custom_command(
    OUTPUT "${arg_OUT}"
    COMMAND ${run} --output "${arg_OUT}" --platform ${platform} --fonts "${packages}"
            --pkg-config "${PKG_CONFIG_EXECUTABLE}" ${module_args} ${extra}
    DEPENDS licenses "${packages}/tektur/package.json" "${packages}/onest/package.json"
            "${packages}/jetbrains-mono/package.json" ${inputs}
    COMMENT "Writing the page's licence list"
    VERBATIM)
  set(${arg_OUTPUTS} "${arg_OUT}" PARENT_SCOPE)
endfunction()

# orteg_linked_archives(PROGRAM <target> OUT <file>)
# Links <target> with a map and writes <file>: each archive the linker took members from, with
# the name the licence list shows it under (the tests hold the list against it). An archive of
# unknown licence fails the build.
function(orteg_linked_archives)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PROGRAM;OUT" "")
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${arg_PROGRAM}.map")
  # The map is read in GNU ld's form: the program is linked by GNU ld (see the Windows part of
  # the top CMakeLists.txt).
  set_target_properties(${arg_PROGRAM} PROPERTIES ORTEG_GNU_LD ON)
  target_link_options(${arg_PROGRAM} PRIVATE "LINKER:-Map=${map}")
  add_custom_command(
    OUTPUT "${arg_OUT}"
    COMMAND licenses --linked-in "${map}" --own "${PROJECT_BINARY_DIR}" --platform windows-x86_64
            --output "${arg_OUT}"
    DEPENDS licenses ${arg_PROGRAM}
    COMMENT "Listing the archives linked into ${arg_PROGRAM}"
    VERBATIM)
endfunction()
