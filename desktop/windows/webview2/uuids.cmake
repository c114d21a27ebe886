# cmake -DHEADER=<WebView2.h> -DOUTPUT=<webview2_sdk.h> -P uuids.cmake
#
# Writes the header the Windows side includes in place of WebView2.h: it includes the SDK's header
# and then gives mingw what its compiler cannot read from it. The SDK names each interface's ID in
# a `MIDL_INTERFACE("...")` line, which Microsoft's compiler turns into `__declspec(uuid)`; GCC
# ignores that, so `__uuidof(ICoreWebView2_4)` and `IID_PPV_ARGS` would reach an undefined
# template at link time. mingw's own answer is one `__CRT_UUID_DECL` per interface, written here
# from those lines. The `IID_ICoreWebView2...` constants themselves the header defines (selectany);
# an SDK that only declares one gets its definition here, from the same line.
#
# Run at build time, so that a new SDK in the prefix makes a new header; nothing of the SDK is
# kept in the source tree.
cmake_minimum_required(VERSION 3.25)
if(NOT HEADER OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DHEADER=<WebView2.h> -DOUTPUT=<file> -P uuids.cmake")
endif()
file(READ "${HEADER}" text)
string(REGEX MATCHALL "MIDL_INTERFACE\\(\"[0-9A-Fa-f-]+\"\\)[ \t\r\n]+[A-Za-z_][A-Za-z0-9_]*"
       interfaces "${text}")
list(LENGTH interfaces count)
if(count EQUAL 0)
  message(FATAL_ERROR "${HEADER} names no interface (no MIDL_INTERFACE line): not the WebView2 SDK?")
endif()

set(decls "")
set(definitions "")
foreach(interface IN LISTS interfaces)
  string(REGEX REPLACE "^MIDL_INTERFACE\\(\"([^\"]+)\"\\)[ \t\r\n]+" "" name "${interface}")
  string(REGEX REPLACE "^MIDL_INTERFACE\\(\"([^\"]+)\"\\).*" "\\1" uuid "${interface}")
  string(TOLOWER "${uuid}" uuid)
  # 8-4-4-4-12 hex digits (CMake's expressions have no counted repeats).
  set(h "[0-9a-f]")
  if(NOT uuid MATCHES "^${h}${h}${h}${h}${h}${h}${h}${h}-${h}${h}${h}${h}-${h}${h}${h}${h}-${h}${h}${h}${h}-${h}${h}${h}${h}${h}${h}${h}${h}${h}${h}${h}${h}$")
    message(FATAL_ERROR "${HEADER}: the ID of ${name} is not a UUID: \"${uuid}\"")
  endif()
  # The first three groups are numbers, the rest eight bytes.
  string(REPLACE "-" "" digits "${uuid}")
  string(SUBSTRING "${digits}" 0 8 data1)
  string(SUBSTRING "${digits}" 8 4 data2)
  string(SUBSTRING "${digits}" 12 4 data3)
  set(parts "0x${data1}, 0x${data2}, 0x${data3}")
  foreach(at RANGE 16 30 2)
    string(SUBSTRING "${digits}" ${at} 2 byte)
    string(APPEND parts ", 0x${byte}")
  endforeach()
  string(APPEND decls "__CRT_UUID_DECL(${name}, ${parts})\n")
  # Defined by the header already (`const IID IID_X = {...}`), or only declared.
  string(FIND "${text}" "const IID IID_${name} = " defined)
  if(defined EQUAL -1)
    string(REGEX REPLACE "^([^,]+), ([^,]+), ([^,]+), (.*)$" "\\1, \\2, \\3, {\\4}" braced "${parts}")
    string(APPEND definitions
           "extern \"C\" __declspec(selectany) const IID IID_${name} = {${braced}};\n")
  endif()
endforeach()

file(CONFIGURE OUTPUT "${OUTPUT}.new" @ONLY CONTENT [=[
// Generated at build time from @HEADER@ by desktop/windows/webview2/uuids.cmake: the
// SDK's header with the interface IDs mingw's compiler cannot take from it (@count@ interfaces).
#pragma once

#include <windows.h>

#include <WebView2.h>

@definitions@
@decls@]=])
# Only a changed header rebuilds what includes it.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
