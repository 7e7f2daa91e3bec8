# Writes OUTPUT, the header that stamps the image library's interface: a hash of the text of the
# headers the program and the library are both compiled against (HEADERS, separated by '|', named
# relative to ROOT), the compiler's version and the standard library's ABI. A library whose stamp
# differs from the program's is refused (footage/image_library.cpp).
string(REPLACE "|" ";" _headers "${HEADERS}")
list(SORT _headers)
set(_text "")
foreach(_header IN LISTS _headers)
  file(RELATIVE_PATH _name "${ROOT}" "${_header}")
  file(READ "${_header}" _content)
  string(APPEND _text "${_name}\n${_content}\n")
endforeach()
string(SHA256 _hash "${_text}")
string(SUBSTRING "${_hash}" 0 16 _hash)
set(_stamp "// Made by footage/image_library_stamp.cmake from the interface's headers; not to be edited.
#pragma once

#if defined(_GLIBCXX_DEBUG)
#define ZELVANE_IMAGE_LIBRARY_CONTAINERS \"debug containers\"
#else
#define ZELVANE_IMAGE_LIBRARY_CONTAINERS \"release containers\"
#endif
#define ZELVANE_IMAGE_LIBRARY_TEXT(x) #x
#define ZELVANE_IMAGE_LIBRARY_NUMBER(x) ZELVANE_IMAGE_LIBRARY_TEXT(x)
// The interface's headers, the compiler, the standard library's ABI and its containers.
#define ZELVANE_IMAGE_LIBRARY_STAMP                                                              \\
  \"zelvane-images ${_hash}, \" __VERSION__ \", C++ ABI \" ZELVANE_IMAGE_LIBRARY_NUMBER(_GLIBCXX_USE_CXX11_ABI) \\
  \", \" ZELVANE_IMAGE_LIBRARY_CONTAINERS
")
# Rewritten only when it changes, so that nothing is compiled again for nothing; OUTPUT.done marks
# the headers seen.
set(_old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
endif()
if(NOT _old STREQUAL _stamp)
  file(WRITE "${OUTPUT}" "${_stamp}")
endif()
file(TOUCH "${OUTPUT}.done")
