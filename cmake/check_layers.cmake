cmake_minimum_required(VERSION 3.25)
# Two rules of src/, checked as a test: cmake -DSRC=<src folder> -P check_layers.cmake
#
# Layers: base (common, library, platform, media) <- shared and analysis modules (text, duplicates,
# lookup, language, proposals) <- core (jobs, shell). Nothing below the core includes the job
# runner or the shell, and nothing in the base includes a module above it. The floor, common,
# includes nothing else of ours.
#
# HTTP: libcurl is called in src/platform alone (platform/http_transfer.h is the one transfer).
#
# Platforms: what exists on only one of Linux and macOS is used in src/platform alone.
set(below_core common library media platform text duplicates lookup language proposals)
set(base common library media platform)
set(above_base text duplicates lookup language proposals)
set(ours ${below_core} jobs shell)
# System interfaces of one platform only: Linux's nanosecond stat times, /proc, O_PATH, renameat2,
# inotify, epoll, sendfile and copy_file_range; macOS's stat times, renamex_np, kqueue and
# clonefile; extended attributes (whose calls differ between the two); and the platform macros.
set(one_platform_apis
  "st_[amc]tim[^e]" "st_[amc]timespec" "\"/proc/" "[^A-Za-z0-9_]O_PATH" "renameat2" "renamex_np" "inotify_" "epoll_"
  "kqueue" "clonefile" "sendfile" "copy_file_range" "[gslf]*xattr[ (]" "__APPLE__" "__linux__")

set(failures "")
foreach(folder IN LISTS below_core)
  file(GLOB_RECURSE sources "${SRC}/${folder}/*.h" "${SRC}/${folder}/*.cpp")
  set(forbidden jobs shell)
  if(folder STREQUAL "common")
    set(forbidden ${ours})
    list(REMOVE_ITEM forbidden common)
  elseif(folder IN_LIST base)
    list(APPEND forbidden ${above_base})
  endif()
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" target "${line}")
      if(target IN_LIST forbidden)
        file(RELATIVE_PATH shown "${SRC}" "${source}")
        list(APPEND failures "${shown} includes against the layer rule: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

file(GLOB_RECURSE all_sources "${SRC}/*.h" "${SRC}/*.cpp")
foreach(source IN LISTS all_sources)
  file(RELATIVE_PATH shown "${SRC}" "${source}")
  if(shown MATCHES "^platform/")
    continue()
  endif()
  foreach(api IN LISTS one_platform_apis)
    file(STRINGS "${source}" uses REGEX "${api}")
    foreach(line IN LISTS uses)
      # Comments may name them.
      if(NOT line MATCHES "^ *//")
        string(STRIP "${line}" line)
        list(APPEND failures "${shown} uses an interface of one platform outside src/platform: ${line}")
      endif()
    endforeach()
  endforeach()
  file(STRINGS "${source}" transfers REGEX "curl_easy_")
  foreach(line IN LISTS transfers)
    if(NOT line MATCHES "^ *//")
      string(STRIP "${line}" line)
      list(APPEND failures "${shown} calls libcurl outside src/platform: ${line}")
    endif()
  endforeach()
endforeach()

if(failures)
  list(SORT failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "rules of src/ broken:\n  ${text}")
endif()
message(STATUS "layer and platform rules hold")
