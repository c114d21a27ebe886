# The brand file the program embeds (ORTEG_BRAND), judged when the build is configured, before
# anything compiles, by the program's own rules: the judge (app/tools/brand_judge.cpp) is made
# here from the brand reader and the protocol's rules (cmake/brand-judge/) with the machine's own
# compiler, and loads the file as setup does at start. A brand the program would refuse stops the
# configuration with the program's words, naming the file.
#
# Which edition the build makes:
#   the development edition   the repository's brand.toml, nothing signed: the stand-in network
#                             on this computer, trusting the development build key, whose seed
#                             lies in devnet/ for anyone to sign with.
#   a release edition         any build that signs (ORTEG_SIGN_PKCS12), or that names a brand
#                             file of its own (ORTEG_BRAND). It refuses the development brand
#                             file, every key whose secret lies in this repository
#                             (app/tools/repository_keys.h) and the development edition's app_id
#                             and folder, each named with what to change.
#   ORTEG_DEVELOPMENT_EDITION a development edition all the same, signed or with another brand
#                             (the test command's signed Windows build): the release steps never
#                             set it, and the Windows program's version resource says it
#                             (packaging/windows), as does the signature's description.
#
# orteg_judge_brand() sets, in the cache:
#   ORTEG_BRAND_NAME          the edition's product name (the signature's description)
#   ORTEG_RELEASE_EDITION     whether the build makes a release edition
# The judge is built in ORTEG_BRAND_JUDGE_DIR (the build folder's brand-judge/), once; later
# configurations only check that it is up to date.
get_filename_component(ORTEG_REPOSITORY "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(ORTEG_BRAND "${ORTEG_REPOSITORY}/brand.toml" CACHE FILEPATH
    "Brand configuration embedded in the program (the development edition by default)")
# Declared here, read by cmake/OrtegSign.cmake: a build that signs makes a release edition.
set(ORTEG_SIGN_PKCS12 "" CACHE FILEPATH
    "A PKCS#12 file that signs the Windows program, its uninstaller and its installer")
option(ORTEG_DEVELOPMENT_EDITION
       "Build the development edition even when signing or with another brand file: it may trust keys whose secrets lie in the repository (never for a release)"
       OFF)
set(ORTEG_BRAND_JUDGE_DIR "${PROJECT_BINARY_DIR}/brand-judge" CACHE PATH
    "Where the brand file's judge is built")
mark_as_advanced(ORTEG_BRAND_JUDGE_DIR)

# Makes the judge, or stops the configuration with its compiler's output.
function(orteg_brand_judge out)
  set(dir "${ORTEG_BRAND_JUDGE_DIR}")
  file(MAKE_DIRECTORY "${dir}")
  file(LOCK "${dir}/.lock" GUARD FUNCTION TIMEOUT 600)
  # The machine's own compiler and libraries: no toolchain file, nor one named in the
  # environment, and none of the pkg-config folders a cross build's toolchain file set for the
  # target (cmake/windows-x86_64.cmake).
  set(host "${CMAKE_COMMAND}" -E env --unset=CMAKE_TOOLCHAIN_FILE --unset=CMAKE_BUILD_TYPE)
  if(CMAKE_CROSSCOMPILING)
    list(APPEND host --unset=PKG_CONFIG_LIBDIR --unset=PKG_CONFIG_PATH
         --unset=PKG_CONFIG_SYSROOT_DIR)
  endif()
  if(NOT EXISTS "${dir}/CMakeCache.txt")
    set(generator -G "${CMAKE_GENERATOR}")
    if(CMAKE_MAKE_PROGRAM)
      list(APPEND generator "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}")
    endif()
    execute_process(
      COMMAND ${host} "${CMAKE_COMMAND}" -S "${ORTEG_REPOSITORY}/cmake/brand-judge" -B "${dir}"
              ${generator} "-DORTEG_REPOSITORY=${ORTEG_REPOSITORY}"
      OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      file(REMOVE "${dir}/CMakeCache.txt")
      message(FATAL_ERROR "The brand file's judge could not be configured:\n${said}")
    endif()
  endif()
  execute_process(COMMAND ${host} "${CMAKE_COMMAND}" --build "${dir}"
                  OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The brand file's judge could not be built:\n${said}")
  endif()
  set(${out} "${dir}/brand_judge" PARENT_SCOPE)
endfunction()

function(orteg_judge_brand)
  set(development "${ORTEG_REPOSITORY}/brand.toml")
  if(NOT IS_ABSOLUTE "${ORTEG_BRAND}" OR NOT EXISTS "${ORTEG_BRAND}"
     OR IS_DIRECTORY "${ORTEG_BRAND}")
    message(FATAL_ERROR "ORTEG_BRAND must name the brand file as a whole path, not "
                        "\"${ORTEG_BRAND}\"")
  endif()
  # A change of the file configures the build again, and so judges it again.
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                                                 "${ORTEG_BRAND}")
  file(REAL_PATH "${ORTEG_BRAND}" brand)
  file(REAL_PATH "${development}" development)
  set(is_development_file OFF)
  if(brand STREQUAL development)
    set(is_development_file ON)
  endif()

  set(why "")
  if(ORTEG_SIGN_PKCS12)
    list(APPEND why "it signs: ORTEG_SIGN_PKCS12 is set")
  endif()
  if(NOT is_development_file)
    list(APPEND why "it names a brand file of its own: ORTEG_BRAND is ${ORTEG_BRAND}")
  endif()
  set(release OFF)
  if(why AND NOT ORTEG_DEVELOPMENT_EDITION)
    set(release ON)
  endif()

  orteg_brand_judge(judge)
  set(judged --brand "${ORTEG_BRAND}")
  if(release)
    list(APPEND judged --release "${development}")
  endif()
  execute_process(COMMAND "${judge}" ${judged} OUTPUT_VARIABLE said ERROR_VARIABLE refusal
                  RESULT_VARIABLE status)
  string(STRIP "${refusal}" refusal)
  string(REPLACE "\n" "\n  " refusal "${refusal}")
  # The judge's answers: 0 the brand passes, 1 the program would refuse it, 3 a release edition
  # must change what it names.
  if(status EQUAL 1)
    message(FATAL_ERROR "The brand file ${ORTEG_BRAND} is refused, as the program would refuse "
                        "it at start:\n  ${refusal}")
  endif()
  set(faults "")
  if(release AND is_development_file)
    string(APPEND faults
           "  ORTEG_BRAND: ${ORTEG_BRAND} is the development edition's brand file: make the "
           "release's own (README, \"Making a release\", step 3) and name it with "
           "-DORTEG_BRAND=<its whole path>\n")
  endif()
  if(release AND status EQUAL 3)
    string(APPEND faults "  ${refusal}\n")
  elseif(NOT status EQUAL 0 OR NOT said MATCHES "^name=([^\n]*)\n$")
    message(FATAL_ERROR "The brand file's judge failed (${status}):\n  ${refusal}")
  endif()
  if(faults)
    list(JOIN why "; " why)
    message(FATAL_ERROR
            "This build makes a release edition (${why}), which trusts no key whose secret lies "
            "in this repository and is no development edition. Change:\n${faults}"
            "(A development edition that signs, as the test command's Windows build does, is "
            "configured with -DORTEG_DEVELOPMENT_EDITION=ON, which no release sets.)")
  endif()
  set(ORTEG_BRAND_NAME "${CMAKE_MATCH_1}" CACHE INTERNAL "")
  set(ORTEG_RELEASE_EDITION ${release} CACHE INTERNAL "")
  if(release)
    message(STATUS "A release edition of the brand ${ORTEG_BRAND}")
  elseif(why)
    message(STATUS "The development edition (ORTEG_DEVELOPMENT_EDITION), with the brand "
                   "${ORTEG_BRAND}")
  endif()
endfunction()
