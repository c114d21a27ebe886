# Included by CTest for each test program that orteg_test_suites() registered: lists the
# program's suites into orteg_listing when the program is newer than that listing, and adds one
# test per suite from it. Input variables: orteg_program, orteg_prefix, orteg_listing,
# orteg_folder, orteg_environment (a list of name=value), orteg_first (the suites that start
# first), orteg_settings (the file that sets these: the listing is made again when it changes),
# orteg_emulator (what starts a program of a cross build, empty for a native one; the listing
# then runs under orteg_environment too) and orteg_fixture (a CTest fixture every suite needs, or
# empty), orteg_cmake (the cmake program: CTest sets no CMAKE_COMMAND for these files).
#
# Each suite may run 25 minutes (CTest's customary bound; the longest, the window's heap scan,
# took 18 minutes at five times the cores' load), so a hang fails its suite instead of the run.
# A suite whose tests are all switched off (DISABLED_) is left out; a program that is missing or
# cannot list its tests becomes one failing test that says so, so the run reports it rather than
# stopping.
if(NOT EXISTS "${orteg_program}")
  add_test("${orteg_prefix}NOT_BUILT" "${orteg_program}")
  return()
endif()

if(NOT EXISTS "${orteg_listing}" OR "${orteg_program}" IS_NEWER_THAN "${orteg_listing}"
   OR "${orteg_settings}" IS_NEWER_THAN "${orteg_listing}")
  # A sanitized program on a loaded machine took more than 5 s to list its tests.
  set(listing_environment "")
  set(listing_time 120)
  if(orteg_emulator)
    set(listing_environment "${orteg_cmake}" -E env ${orteg_environment})
    # Under Wine the first listing also makes the Wine prefix (about 18 s, far more on a busy
    # machine); a Wine server that stays 30 s after its last program serves the listings after
    # it, which otherwise start one each (about 5 s).
    foreach(entry IN LISTS orteg_environment)
      if(entry MATCHES "^WINEPREFIX=(.+)$")
        file(MAKE_DIRECTORY "${CMAKE_MATCH_1}")
      elseif(entry MATCHES "^WINESERVER=(.+)$")
        # (Its output goes to no pipe: the server that stays behind would hold it open, and
        # CTest would wait for its end.)
        execute_process(COMMAND ${listing_environment} "${CMAKE_MATCH_1}" -p30
                        OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
      endif()
    endforeach()
    set(listing_time 600)
  endif()
  execute_process(COMMAND ${listing_environment} ${orteg_emulator} "${orteg_program}"
                          --gtest_list_tests
                  WORKING_DIRECTORY "${orteg_folder}"
                  TIMEOUT ${listing_time}
                  OUTPUT_VARIABLE listed
                  ERROR_VARIABLE listed_errors
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE "\n" " " listed_errors "${listed_errors}")
    file(WRITE "${orteg_listing}.failed" "${status}: ${listed_errors}")
    add_test("${orteg_prefix}NOT_LISTED" "${orteg_cmake}" -E echo
             "listing the tests of ${orteg_program} failed (${status}): ${listed_errors}")
    set_tests_properties("${orteg_prefix}NOT_LISTED" PROPERTIES WILL_FAIL TRUE)
    return()
  endif()

  # The listing: "Suite." (with "  # TypeParam = …" for typed suites) on its own line, then each
  # test indented by two spaces.
  set(suites "")
  set(suite "")
  set(live FALSE)
  string(REPLACE ";" "\\;" listed "${listed}")
  string(REPLACE "\n" ";" lines "${listed}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
      if(live)
        list(APPEND suites "${suite}")
      endif()
      set(suite "${CMAKE_MATCH_1}")
      set(live FALSE)
    elseif(line MATCHES "^  ([^ ]+)" AND suite)
      if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
        set(live TRUE)
      endif()
    endif()
  endforeach()
  if(live)
    list(APPEND suites "${suite}")
  endif()

  set(command "")
  foreach(word IN LISTS orteg_emulator)
    string(APPEND command "[==[${word}]==] ")
  endforeach()
  set(text "")
  foreach(suite IN LISTS suites)
    set(name "${orteg_prefix}${suite}")
    string(APPEND text "add_test([==[${name}]==] ${command}[==[${orteg_program}]==] "
                       "[==[--gtest_filter=${suite}.*]==])\n"
                       "set_tests_properties([==[${name}]==] PROPERTIES "
                       "WORKING_DIRECTORY [==[${orteg_folder}]==] TIMEOUT 1500")
    if(orteg_environment)
      string(APPEND text " ENVIRONMENT [==[${orteg_environment}]==]")
    endif()
    # (CTest reads this without the policies that IN_LIST needs.)
    if(orteg_fixture)
      string(APPEND text " FIXTURES_REQUIRED [==[${orteg_fixture}]==]")
    endif()
    list(FIND orteg_first "${suite}" first)
    if(first GREATER -1)
      string(APPEND text " COST 1000")
    endif()
    string(APPEND text ")\n")
  endforeach()
  file(WRITE "${orteg_listing}" "${text}")
  file(REMOVE "${orteg_listing}.failed")
endif()

include("${orteg_listing}")
