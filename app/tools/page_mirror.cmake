# page_mirror: makes a folder a copy of another, but for the files it leaves out.
#
#   cmake -DFROM=<folder> -DTO=<folder> -DSKIP=<relative path>;... -P page_mirror.cmake
#
# The Windows program's page folder is the Linux build's (fonts, their licences, skies) with the
# Windows program's own licence list in place of the Linux one. Files under TO that FROM no longer
# has are removed, so a sky drawn again under a new name leaves no stale copy; the skipped paths
# under TO are the caller's and are left alone.
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE wanted RELATIVE "${FROM}" "${FROM}/*")
list(REMOVE_ITEM wanted ${SKIP})
file(GLOB_RECURSE present RELATIVE "${TO}" "${TO}/*")
foreach(file ${present})
  if(NOT file IN_LIST wanted AND NOT file IN_LIST SKIP)
    file(REMOVE "${TO}/${file}")
  endif()
endforeach()
foreach(file ${wanted})
  # Copied only when it differs: what is built from the folder is not remade for nothing.
  get_filename_component(folder "${TO}/${file}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${FROM}/${file}" "${TO}/${file}" ONLY_IF_DIFFERENT)
endforeach()
