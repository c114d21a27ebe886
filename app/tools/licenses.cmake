# The build step that writes "licenses.json" (app/tools/licenses.cpp) from the libraries the
# program links.
#
# The program's link list is walked through the project's own targets down to the imported
# targets of outside libraries; each imported target names its pkg-config modules here, so a
# library added to a target without an entry below stops the configuration instead of going
# unlisted.
set(ORTEG_LINKED_MODULES_fmt::fmt fmt)
set(ORTEG_LINKED_MODULES_OpenSSL::Crypto libcrypto)
set(ORTEG_LINKED_MODULES_OpenSSL::SSL libssl)
set(ORTEG_LINKED_MODULES_CURL::libcurl libcurl)
set(ORTEG_LINKED_MODULES_nlohmann_json::nlohmann_json nlohmann_json)
set(ORTEG_LINKED_MODULES_tomlplusplus::tomlplusplus tomlplusplus)
set(ORTEG_LINKED_MODULES_PkgConfig::SODIUM libsodium)
set(ORTEG_LINKED_MODULES_PkgConfig::BROTLI libbrotlienc libbrotlidec)
set(ORTEG_LINKED_MODULES_PkgConfig::WEBKIT webkit2gtk-4.1 gtk+-3.0)
set(ORTEG_LINKED_MODULES_PkgConfig::SECRET libsecret-1)
set(ORTEG_LINKED_MODULES_PkgConfig::LIBZIP libzip)
set(ORTEG_LINKED_MODULES_PkgConfig::GIO_UNIX gio-unix-2.0)
set(ORTEG_LINKED_MODULES_PkgConfig::GTK gtk+-3.0)
set(ORTEG_LINKED_MODULES_PkgConfig::XSHAPE x11 xext)
# Part of the C library.
set(ORTEG_LINKED_MODULES_Threads::Threads "")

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
                          "in app/tools/licenses.cmake so that its licence is listed")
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
  add_custom_command(
    OUTPUT "${arg_OUT}"
    COMMAND licenses --output "${arg_OUT}" --platform linux-x86_64 --fonts "${packages}"
            --pkg-config "${PKG_CONFIG_EXECUTABLE}" ${module_args}
    DEPENDS licenses "${packages}/tektur/package.json" "${packages}/onest/package.json"
            "${packages}/jetbrains-mono/package.json"
    COMMENT "Writing the page's licence list"
    VERBATIM)
  set(${arg_OUTPUTS} "${arg_OUT}" PARENT_SCOPE)
endfunction()
