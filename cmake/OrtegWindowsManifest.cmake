# orteg_windows_manifest()
# Gives every program of the Windows build the application manifest
# platform/windows/orteg.manifest, as the resource the system reads it from (number 1 of the
# manifest type, 24): compiled once by windres into an object library and linked into each
# executable made anywhere in the build, test programs and their helpers included, so that
# what the tests run declares to the system what the launcher declares. Called once, at the end
# of the top-level CMakeLists.txt, when every target is made.
function(orteg_windows_manifest)
  set(manifest "${PROJECT_SOURCE_DIR}/platform/windows/orteg.manifest")
  set(rc "${PROJECT_BINARY_DIR}/orteg_manifest.rc")
  file(CONFIGURE OUTPUT "${rc}" CONTENT "1 24 \"${manifest}\"\n")
  add_library(orteg_manifest OBJECT "${rc}")
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${manifest}")
  _orteg_windows_manifest_in("${PROJECT_SOURCE_DIR}")
endfunction()

function(_orteg_windows_manifest_in dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:orteg_manifest>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    _orteg_windows_manifest_in("${subdir}")
  endforeach()
endfunction()
