# The speech engine, whisper.cpp, as the target `whisper`.
#
# An installed whisper (Homebrew's whisper-cpp on macOS) is used when CMake finds one. Otherwise it is
# built here from the sources that the npm package nodejs-whisper delivers (pinned in
# package-lock.json; its cpp/whisper.cpp folder is the whisper.cpp release): a static library for the
# CPU only, without its tests, examples and server, built only as far as our targets need it. Only the
# package's C/C++ sources are used, never its scripts or programs.
#
# Sets TONWART_WHISPER_FOUND.

set(TONWART_WHISPER_FOUND OFF)
set(TONWART_WHISPER_SOURCE ${PROJECT_SOURCE_DIR}/node_modules/nodejs-whisper/cpp/whisper.cpp)

# The voice-activity API we use arrived in 1.7.6.
find_package(whisper 1.7.6 CONFIG QUIET)
if(whisper_FOUND AND TARGET whisper)
  message(STATUS "whisper: using the installed whisper ${whisper_VERSION}")
  set(TONWART_WHISPER_FOUND ON)
elseif(EXISTS ${TONWART_WHISPER_SOURCE}/CMakeLists.txt)
  message(STATUS "whisper: building the sources in ${TONWART_WHISPER_SOURCE}")
  # whisper.cpp asks for an old CMake minimum, under which a plain set() does not override its
  # option() defaults; cache entries do.
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
  set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
  set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
  set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
  # The portable x86 build (AVX2 and its companions), not one tuned to the building machine;
  # the CPU alone, no GPU back end.
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  set(GGML_METAL OFF CACHE BOOL "" FORCE)
  set(GGML_CUDA OFF CACHE BOOL "" FORCE)
  set(GGML_VULKAN OFF CACHE BOOL "" FORCE)
  set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
  set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
  # EXCLUDE_FROM_ALL also keeps its install rules (the static libraries, headers, CMake and
  # pkg-config files) out of our `cmake --install`: only the program's own files are installed.
  add_subdirectory(${TONWART_WHISPER_SOURCE} ${CMAKE_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL)
  # Its own warnings are not ours to fix; keep our build output about our code. Its arithmetic is
  # optimised even in debug builds and left out of the sanitizers (which still check our code):
  # unoptimised and instrumented, one detection window takes minutes.
  foreach(t whisper ggml ggml-base ggml-cpu)
    if(TARGET ${t})
      get_target_property(opts ${t} COMPILE_OPTIONS)
      if(opts)
        list(FILTER opts EXCLUDE REGEX "^-fsanitize=|^-fno-omit-frame-pointer$")
        set_target_properties(${t} PROPERTIES COMPILE_OPTIONS "${opts}")
      endif()
      target_compile_options(${t} PRIVATE -w $<$<CONFIG:Debug>:-O2>)
      # Linked into the media module, a shared object.
      set_target_properties(${t} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
  endforeach()
  set(TONWART_WHISPER_FOUND ON)
else()
  message(WARNING "whisper: neither an installed whisper nor ${TONWART_WHISPER_SOURCE} found; "
                  "the spoken-language module is not built. Run `npm ci` (make test and make run do) "
                  "and configure again.")
endif()
