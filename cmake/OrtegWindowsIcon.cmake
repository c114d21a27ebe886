# The brand's Windows icon in the Windows build: the icon file "icon.ico" that the icons tool
# (app/tools/icons.cpp) draws. That tool is a program of the build machine, which the Windows
# build can neither build nor run: the file is taken from the build machine's own build of this
# tree, named by ORTEG_HOST_BUILD (its app/package/icons/ folder), which must have been built
# first. The Windows programs carry it as a resource, the installer and its uninstaller as their
# icon (packaging/windows). The same tool draws the picture of the installer's welcome page,
# "welcome.bmp", taken from the same folder.
#
#   ORTEG_WINDOWS_ICON        the icon file's path, set here
#   ORTEG_WINDOWS_WELCOME     the welcome picture's path, set here
#   orteg_windows_icon(<target>...)
#       gives each program the icon as its first icon group (number 1 of the icon group type,
#       and no other icon group before it), which the shell shows for the program and its
#       shortcuts and which "<program>,0" names (the list of programs' DisplayIcon). The
#       resource script is compiled once by windres into the object library orteg_icon (a
#       program given it twice gets the same objects once).
if(NOT ORTEG_HOST_BUILD OR NOT IS_ABSOLUTE "${ORTEG_HOST_BUILD}")
  message(FATAL_ERROR
          "The Windows build takes the brand's icon from a build of this tree for the build "
          "machine: set ORTEG_HOST_BUILD to that build's folder as a whole path (scripts/test: "
          "build/test), built at least as far as its target package_icons")
endif()
# Cached: the programs and installers that use it are made in other folders of the build.
set(ORTEG_WINDOWS_ICON "${ORTEG_HOST_BUILD}/app/package/icons/icon.ico" CACHE INTERNAL "")
set(ORTEG_WINDOWS_WELCOME "${ORTEG_HOST_BUILD}/app/package/icons/welcome.bmp" CACHE INTERNAL "")
foreach(drawn "${ORTEG_WINDOWS_ICON}" "${ORTEG_WINDOWS_WELCOME}")
  if(NOT EXISTS "${drawn}")
    message(FATAL_ERROR
            "No ${drawn}: build the target package_icons in ${ORTEG_HOST_BUILD} "
            "(ORTEG_HOST_BUILD) before configuring the Windows build")
  endif()
endforeach()
# windres reads the name as a C string: a quote or a back slash in it would end or change it.
if(ORTEG_WINDOWS_ICON MATCHES "[\"\\\\]")
  message(FATAL_ERROR "The icon's path cannot hold a quote or a back slash: ${ORTEG_WINDOWS_ICON}")
endif()

set(_orteg_icon_rc "${PROJECT_BINARY_DIR}/orteg_icon.rc")
file(CONFIGURE OUTPUT "${_orteg_icon_rc}" CONTENT "1 ICON \"${ORTEG_WINDOWS_ICON}\"\n")
add_library(orteg_icon OBJECT "${_orteg_icon_rc}")
set_source_files_properties("${_orteg_icon_rc}" PROPERTIES OBJECT_DEPENDS "${ORTEG_WINDOWS_ICON}")

function(orteg_windows_icon)
  foreach(target ${ARGN})
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:orteg_icon>)
  endforeach()
endfunction()
