# fonts: the build step that writes the page's font files and their licence texts.
#
# Included by app/CMakeLists.txt, it defines orteg_page_fonts(); run as a script
# (cmake -DPACKAGES=... -DOUT=... -DWORK=... -DWOFF2_DECOMPRESS=... -P fonts.cmake) it does the
# work.
#
# The faces come from the npm packages of @fontsource-variable (pinned in package-lock.json),
# which ship each family split by script as variable WOFF2 files. A variable font cannot be merged
# back into one file, so the Latin and the Cyrillic file of each family become one TrueType file
# each ("fonts/<Family>-latin.ttf", "fonts/<Family>-cyrillic.ttf"); the style sheets register both
# under the family's one name with the package's unicode ranges. Each family's licence text is the
# package's OFL 1.1 text, headed by the font's own copyright line.

# Each family: its package, the name its files take in the page, the file stem inside the
# package's files/ (the subset goes first), and the licence file's name.
set(ORTEG_FONT_FAMILIES tektur onest jetbrains-mono)
set(ORTEG_FONT_tektur_NAME "Tektur")
set(ORTEG_FONT_tektur_STEM "standard-normal")  # both axes: weight and width
set(ORTEG_FONT_onest_NAME "Onest")
set(ORTEG_FONT_onest_STEM "wght-normal")
set(ORTEG_FONT_jetbrains-mono_NAME "JetBrainsMono")
set(ORTEG_FONT_jetbrains-mono_STEM "wght-normal")
set(ORTEG_FONT_SUBSETS latin cyrillic)

# The inputs and outputs of the step, paths relative to the packages' folder and to the page.
function(orteg_font_files inputs_var outputs_var)
  set(inputs "")
  set(outputs "")
  foreach(family ${ORTEG_FONT_FAMILIES})
    list(APPEND inputs "${family}/LICENSE" "${family}/metadata.json" "${family}/package.json")
    foreach(subset ${ORTEG_FONT_SUBSETS})
      list(APPEND inputs "${family}/files/${family}-${subset}-${ORTEG_FONT_${family}_STEM}.woff2")
      list(APPEND outputs "fonts/${ORTEG_FONT_${family}_NAME}-${subset}.ttf")
    endforeach()
    list(APPEND outputs "fonts/ofl-${family}.txt")
  endforeach()
  set(${inputs_var} "${inputs}" PARENT_SCOPE)
  set(${outputs_var} "${outputs}" PARENT_SCOPE)
endfunction()

# The licence text of one family: the package's copyright line, then the package's licence from
# its first sentence on (the package's own heading is dropped: for some families it repeats the
# line once per original file).
function(orteg_font_licence family out_var)
  set(package "${PACKAGES}/${family}")
  file(READ "${package}/metadata.json" metadata)
  string(JSON attribution ERROR_VARIABLE json_error GET "${metadata}" license attribution)
  if(json_error)
    message(FATAL_ERROR "fonts: ${package}/metadata.json names no copyright: ${json_error}")
  endif()
  string(REGEX MATCH "^Copyright [^()]*\\([^)]*\\)" heading "${attribution}")
  if(NOT heading)
    message(FATAL_ERROR "fonts: no copyright line in \"${attribution}\"")
  endif()
  file(READ "${package}/LICENSE" licence)
  string(FIND "${licence}" "This Font Software is licensed under the SIL Open Font License" at)
  if(at LESS 0)
    message(FATAL_ERROR "fonts: ${package}/LICENSE is not the SIL Open Font License")
  endif()
  string(SUBSTRING "${licence}" ${at} -1 body)
  set(${out_var} "${heading}\n\n${body}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(var PACKAGES OUT WORK WOFF2_DECOMPRESS)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "fonts: -D${var}=... is required")
    endif()
  endforeach()
  file(MAKE_DIRECTORY "${OUT}/fonts" "${WORK}")
  foreach(family ${ORTEG_FONT_FAMILIES})
    foreach(subset ${ORTEG_FONT_SUBSETS})
      set(name "${family}-${subset}-${ORTEG_FONT_${family}_STEM}")
      # woff2_decompress writes its output beside its input, so it works on a copy.
      file(COPY_FILE "${PACKAGES}/${family}/files/${name}.woff2" "${WORK}/${name}.woff2")
      file(REMOVE "${WORK}/${name}.ttf")
      execute_process(COMMAND "${WOFF2_DECOMPRESS}" "${WORK}/${name}.woff2"
                      RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
      if(NOT status EQUAL 0 OR NOT EXISTS "${WORK}/${name}.ttf")
        message(FATAL_ERROR "fonts: woff2_decompress failed on ${name}.woff2: ${said}")
      endif()
      file(COPY_FILE "${WORK}/${name}.ttf"
           "${OUT}/fonts/${ORTEG_FONT_${family}_NAME}-${subset}.ttf")
    endforeach()
    orteg_font_licence(${family} text)
    file(WRITE "${OUT}/fonts/ofl-${family}.txt" "${text}")
  endforeach()
  return()
endif()

# orteg_page_fonts(OUT <page folder> OUTPUTS <var>)
# Adds the build step writing the fonts into <page folder>; <var> receives the files it writes.
function(orteg_page_fonts)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUT;OUTPUTS" "")
  set(packages "${PROJECT_SOURCE_DIR}/node_modules/@fontsource-variable")
  orteg_font_files(inputs outputs)
  list(TRANSFORM inputs PREPEND "${packages}/")
  list(TRANSFORM outputs PREPEND "${arg_OUT}/")
  foreach(input ${inputs})
    if(NOT EXISTS "${input}")
      message(FATAL_ERROR "The page's fonts are missing (${input}): run `npm ci` in "
                          "${PROJECT_SOURCE_DIR} (scripts/install does).")
    endif()
  endforeach()
  find_program(ORTEG_WOFF2_DECOMPRESS woff2_decompress REQUIRED)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND "${CMAKE_COMMAND}" -DPACKAGES=${packages} -DOUT=${arg_OUT}
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/fonts-work
            -DWOFF2_DECOMPRESS=${ORTEG_WOFF2_DECOMPRESS}
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS ${inputs} "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Writing the page's fonts and their licence texts"
    VERBATIM)
  set(${arg_OUTPUTS} "${outputs}" PARENT_SCOPE)
endfunction()
