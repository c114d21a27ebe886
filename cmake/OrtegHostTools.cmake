# orteg_host_tools(<tool>...)
# The build-time generators (app/tools/) are programs of the machine that builds. A cross build
# (the Windows one) cannot run what it compiles, so it takes them from a Linux build of the same
# tree, named by ORTEG_HOST_BUILD (scripts/test passes build/test), as imported programs under
# their own names: the steps that run them read the same in both builds, and a step runs again
# when the Linux build remakes its tool.
set(ORTEG_HOST_BUILD "" CACHE PATH
    "A Linux build folder of this tree whose build-time generators a cross build runs")

function(orteg_host_tools)
  if(NOT ORTEG_HOST_BUILD)
    message(FATAL_ERROR "The Windows build runs the build-time generators of a Linux build: "
                        "configure with -DORTEG_HOST_BUILD=<a Linux build folder of this tree>")
  endif()
  foreach(tool ${ARGN})
    set(path "${ORTEG_HOST_BUILD}/app/${tool}")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "No ${path}: build the Linux side's generators first "
                          "(cmake --build ${ORTEG_HOST_BUILD} --target ${ARGN})")
    endif()
    add_executable(${tool} IMPORTED GLOBAL)
    set_target_properties(${tool} PROPERTIES IMPORTED_LOCATION "${path}")
  endforeach()
endfunction()
