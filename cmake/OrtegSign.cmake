# Authenticode signing of a release's Windows programs (README, "Making a release"): configured
# with the maintainer's certificate, the build signs the program before the installer takes it,
# and makensis signs the uninstaller as it writes it and the installer once made. The signing
# itself is scripts/authenticode (Debian's osslsigncode), which reads the certificate's password
# from its file: the password is in no command line, no build file and no log.
#
#   ORTEG_SIGN_PKCS12         the certificate with its key, a PKCS#12 file; empty: nothing is
#                             signed (a development build)
#   ORTEG_SIGN_PASSWORD_FILE  a file whose first line is its password
#   ORTEG_SIGN_TIMESTAMP      an RFC 3161 time-stamp server, optional
#
# Set here, in the cache (packaging/windows makes the installer once every layer was added):
#   ORTEG_SIGNING             whether the build signs
#   ORTEG_AUTHENTICODE        the signing script, run as "<script> FILE [SIGNED]"
#   ORTEG_SIGN_DEPENDS        the files a signature depends on besides the one signed
#   orteg_sign_env(<var>)     sets <var> to the command that runs another under the signing's
#                             settings, to be put before the script, or before makensis that
#                             runs it (called once the site's address, front's, is known)
# (ORTEG_SIGN_PKCS12 is declared by cmake/OrtegBrand.cmake: a build that signs makes a release
# edition, judged before anything else.)
set(ORTEG_SIGN_PASSWORD_FILE "" CACHE FILEPATH "A file holding the PKCS#12 file's password")
set(ORTEG_SIGN_TIMESTAMP "" CACHE STRING "An RFC 3161 time-stamp server for the signatures")

set(ORTEG_SIGNING OFF CACHE INTERNAL "")
if(NOT ORTEG_SIGN_PKCS12)
  return()
endif()
foreach(file ORTEG_SIGN_PKCS12 ORTEG_SIGN_PASSWORD_FILE)
  if(NOT IS_ABSOLUTE "${${file}}" OR NOT EXISTS "${${file}}" OR IS_DIRECTORY "${${file}}")
    message(FATAL_ERROR "${file} must name a file as a whole path, not \"${${file}}\"")
  endif()
endforeach()
find_program(ORTEG_OSSLSIGNCODE osslsigncode)
if(NOT ORTEG_OSSLSIGNCODE)
  message(FATAL_ERROR "No osslsigncode to sign with (run scripts/install)")
endif()
set(ORTEG_AUTHENTICODE "${PROJECT_SOURCE_DIR}/scripts/authenticode" CACHE INTERNAL "")
# makensis hands the command to the shell inside double quotes, and the define inside single ones.
if(ORTEG_AUTHENTICODE MATCHES "[\"'`$\\\\]")
  message(FATAL_ERROR "The signing script's path cannot hold a quote, a dollar or a back slash: "
                      "${ORTEG_AUTHENTICODE}")
endif()

# The edition's name, which the signature carries as its description (the brand was judged when
# the configuration began, cmake/OrtegBrand.cmake); a signed development edition says so there.
set(sign_name "${ORTEG_BRAND_NAME}")
if(NOT ORTEG_RELEASE_EDITION)
  string(APPEND sign_name " (development edition)")
endif()

set(ORTEG_SIGNING ON CACHE INTERNAL "")
set(ORTEG_SIGN_NAME "${sign_name}" CACHE INTERNAL "")
function(orteg_sign_env var)
  set(${var}
      "${CMAKE_COMMAND}" -E env "ORTEG_SIGN_PKCS12=${ORTEG_SIGN_PKCS12}"
      "ORTEG_SIGN_PASSWORD_FILE=${ORTEG_SIGN_PASSWORD_FILE}" "ORTEG_SIGN_NAME=${ORTEG_SIGN_NAME}"
      "ORTEG_SIGN_URL=${ORTEG_SITE_URL}" "ORTEG_SIGN_TIMESTAMP=${ORTEG_SIGN_TIMESTAMP}"
      PARENT_SCOPE)
endfunction()
set(ORTEG_SIGN_DEPENDS "${ORTEG_AUTHENTICODE};${ORTEG_SIGN_PKCS12};${ORTEG_SIGN_PASSWORD_FILE}"
    CACHE INTERNAL "")
message(STATUS "The program, its uninstaller and its installer are signed with "
               "${ORTEG_SIGN_PKCS12}")
