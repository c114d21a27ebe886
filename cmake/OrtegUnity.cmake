# orteg_test_program(<target>)
# Adds ORTEG_TEST_CXX_FLAGS to the target's own compile, and in the Windows build holds the
# program to Windows' limit on paths (platform/windows/testing/path_limit.cpp). With ORTEG_UNITY on, compiles the target's test files (x_test.cpp) in batches of at most
# ORTEG_UNITY_BATCH files: most of a test file's compile is the same GoogleTest, fmt and JSON
# headers and the code they instantiate, which a batch parses and emits once.
#
# Test files keep their helpers in unnamed namespaces, and two of them often use one name (`Case`,
# `kPassword`), or one file's local name shadows another's helper, which -Werror turns into an
# error. So the batches are chosen: two files share one only when no name that either declares at
# namespace level (a line starting in the first column, as the house style writes them) appears as a
# word anywhere in the other, and a file with a `using namespace` of its own (other than literals)
# or an Xlib header is compiled alone; a file that includes a layer's test helpers (which open
# <layer>::testing) is kept from one that writes an unqualified testing:: in that layer's namespace.
# What this reading misses, and a batch made before a file changed, cmake/unity-compile catches: a
# batch that fails is compiled file by file, so the batches save time and never make an error of
# their own. Other sources of the target (helpers, generated tables) are compiled alone.
set(ORTEG_UNITY_COMPILE "${CMAKE_CURRENT_LIST_DIR}/unity-compile")

# The names `file` declares at namespace level (into `names_var`), every word it holds (into
# `words_var`), and whether it must be compiled alone (into `alone_var`).
function(_orteg_unity_read file names_var words_var alone_var)
  file(READ "${file}" text)
  # Lists are ;-separated and brackets quote in them: neither matters to the names.
  foreach(char ";" "[" "]" "\\")
    string(REPLACE "${char}" " " text "${text}")
  endforeach()
  set(names "")
  # Types, aliases and macros.
  string(REGEX MATCHALL "\n(template *<[^\n]*> *)?(struct|class|union|enum)( +(class|struct))? +[A-Za-z_][A-Za-z0-9_]*"
         found "${text}")
  foreach(line ${found})
    string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*$" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  string(REGEX MATCHALL "\n(using +[A-Za-z_][A-Za-z0-9_]* *=|#define +[A-Za-z_][A-Za-z0-9_]*)"
         found "${text}")
  foreach(line ${found})
    string(REGEX REPLACE "^\n(using|#define) +([A-Za-z_][A-Za-z0-9_]*).*$" "\\2" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  # Functions and variables: the last word before the first ( = { or ; of a line that starts
  # with a word (not a namespace, a using or a macro call such as TEST).
  string(REGEX MATCHALL "\n[A-Za-z_][^\n(={]*[(={]" found "${text}")
  foreach(line ${found})
    if(line MATCHES "^\n(namespace|using|template|return|struct|class|union|enum|extern|typedef)[^A-Za-z0-9_]")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]*[(={]$" "" head "${line}")
    string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*$" name "${head}")
    # A member defined outside its class (`Front::start`) declares no new name.
    if(head MATCHES "::[A-Za-z_][A-Za-z0-9_]*$")
      continue()
    endif()
    if(name AND NOT name MATCHES "^[A-Z0-9_]+$")
      list(APPEND names "${name}")
    endif()
  endforeach()
  # A layer's test helpers live in <layer>::testing, which then hides GoogleTest's ::testing from
  # an unqualified testing:: in that layer's namespace in a later file.
  string(REGEX MATCHALL "\n#include \"[a-z_]+/testing/" found "${text}")
  foreach(line ${found})
    string(REGEX REPLACE "^\n#include \"([a-z_]+)/testing/$" "\\1::testing" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)

  set(alone FALSE)
  # Xlib (gdk/gdkx.h includes it) defines None, Bool, Status and Success as macros, which break
  # any later file's names.
  if(text MATCHES "\n#include <(X11/|gdk/gdkx)")
    set(alone TRUE)
  endif()
  string(REGEX MATCHALL "\nusing +namespace +[A-Za-z0-9_:]+" found "${text}")
  foreach(line ${found})
    if(NOT line MATCHES "literals$")
      set(alone TRUE)
    endif()
  endforeach()

  # The words as one text " a b c ", searched for " name ": far quicker than a list.
  string(REGEX REPLACE "[^A-Za-z0-9_]+" " " words " ${text} ")
  # (A file that includes its own layer's helpers means those by testing:: already.)
  if(text MATCHES "[^:A-Za-z0-9_]testing::" AND text MATCHES "\nnamespace ([a-z_]+)")
    set(layer "${CMAKE_MATCH_1}")
    if(NOT text MATCHES "\n#include \"${layer}/testing/")
      string(APPEND words "${layer}::testing ")
    endif()
  endif()
  set(${names_var} "${names}" PARENT_SCOPE)
  set(${words_var} "${words}" PARENT_SCOPE)
  set(${alone_var} ${alone} PARENT_SCOPE)
endfunction()

# Whether a name of one file is a word of the other, either way round.
function(_orteg_unity_clash a b result_var)
  foreach(pair "${a};${b}" "${b};${a}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    foreach(name ${_orteg_names_${from}})
      string(FIND "${_orteg_words_${to}}" " ${name} " at)
      if(at GREATER -1)
        set(${result_var} TRUE PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${result_var} FALSE PARENT_SCOPE)
endfunction()

function(orteg_test_program target)
  # A Windows test program is held to Windows' limit on paths (platform/windows/testing/).
  if(WIN32 AND TARGET platform_path_limit)
    target_link_libraries(${target} PRIVATE platform_path_limit)
  endif()
  if(ORTEG_TEST_CXX_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${ORTEG_TEST_CXX_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
  if(NOT ORTEG_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "_test\\.cpp$")
  _orteg_unity_batches(${target} "${sources}")
endfunction()

# orteg_unity_library(<target>)
# The same for a library of product code: its own .cpp files (not generated ones, which are
# compiled alone) in batches chosen the same way. Product files keep their helpers in unnamed
# namespaces as the tests do, so the same reading of names keeps clashing files apart.
function(orteg_unity_library target)
  if(NOT ORTEG_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  set(own "")
  foreach(source ${sources})
    if(IS_ABSOLUTE "${source}")
      set(path "${source}")
    else()
      set(path "${folder}/${source}")
    endif()
    # A file the build keeps out (another system's side) stays out of the batches too.
    get_source_file_property(header_only "${path}" HEADER_FILE_ONLY)
    if(path MATCHES "\\.cpp$" AND NOT path MATCHES "_test\\.cpp$" AND EXISTS "${path}"
       AND path MATCHES "^${PROJECT_SOURCE_DIR}/" AND NOT header_only)
      list(APPEND own "${path}")
    endif()
  endforeach()
  _orteg_unity_batches(${target} "${own}")
endfunction()

# Puts `sources` of `target` into batches (see the top of this file) and compiles the target
# through unity-compile.
function(_orteg_unity_batches target sources)
  list(SORT sources)

  set(index 0)
  set(files "")
  foreach(source ${sources})
    _orteg_unity_read("${source}" names words alone)
    set(_orteg_names_${index} "${names}")
    set(_orteg_words_${index} "${words}")
    set(_orteg_alone_${index} ${alone})
    set(_orteg_source_${index} "${source}")
    list(APPEND files ${index})
    math(EXPR index "${index} + 1")
  endforeach()

  # First fit: each file joins the first batch with room and no clash, else starts one.
  set(batches 0)
  foreach(file ${files})
    set(placed FALSE)
    if(NOT _orteg_alone_${file})
      set(batch 0)
      while(batch LESS batches AND NOT placed)
        list(LENGTH _orteg_batch_${batch} size)
        if(size LESS ORTEG_UNITY_BATCH AND NOT _orteg_batch_alone_${batch})
          set(fits TRUE)
          foreach(other ${_orteg_batch_${batch}})
            _orteg_unity_clash(${file} ${other} clash)
            if(clash)
              set(fits FALSE)
              break()
            endif()
          endforeach()
          if(fits)
            list(APPEND _orteg_batch_${batch} ${file})
            set(placed TRUE)
          endif()
        endif()
        math(EXPR batch "${batch} + 1")
      endwhile()
    endif()
    if(NOT placed)
      set(_orteg_batch_${batches} ${file})
      set(_orteg_batch_alone_${batches} ${_orteg_alone_${file}})
      math(EXPR batches "${batches} + 1")
    endif()
  endforeach()

  # A file alone in its batch is compiled as it is.
  set(batch 0)
  while(batch LESS batches)
    list(LENGTH _orteg_batch_${batch} size)
    if(size GREATER 1)
      foreach(file ${_orteg_batch_${batch}})
        set_source_files_properties("${_orteg_source_${file}}" TARGET_DIRECTORY ${target}
                                    PROPERTIES UNITY_GROUP "batch${batch}")
      endforeach()
    endif()
    math(EXPR batch "${batch} + 1")
  endwhile()

  set(launcher "${ORTEG_UNITY_COMPILE}")
  get_target_property(given ${target} CXX_COMPILER_LAUNCHER)
  if(given)
    list(APPEND launcher ${given})
  endif()
  # GCC warns when a type of a file that is not the one compiled holds a member of an unnamed
  # namespace's type, which is how a header would break the one-definition rule; in a batch
  # every file is included, so the warning would fire on each file's own private types.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_MODE GROUP
    CXX_COMPILER_LAUNCHER "${launcher}")
endfunction()
