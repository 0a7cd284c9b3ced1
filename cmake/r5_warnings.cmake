# The tree's warnings, included by CMakeLists.txt.
#
#   r5_strict_warnings(target...)        the strict set on the given targets
#   r5_strict_warnings_below(directory)  the same on every compiled target
#                                        defined in directory and beneath it
#
# With R5_WERROR=ON (scripts/test.sh sets it) every warning fails the build.
# Third-party headers (Boost, gtest, jsoncpp, httplib, OpenSSL, mbed TLS) are
# found in system directories or through imported targets, so the compiler
# treats them as system headers and their warnings are not reported.
option(R5_WERROR "Fail the build on any compiler warning" OFF)

set(R5_STRICT_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion)

# Directories (relative to the top of the tree) whose sources get the strict
# set but not yet -Werror, while their warnings are being fixed. Everything
# else in the tree is held to R5_WERROR.
set(R5_WERROR_PENDING_DIRS)

function(r5_strict_warnings)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE ${R5_STRICT_WARNINGS})
    if(NOT R5_WERROR)
      continue()
    endif()
    target_compile_options(${target} PRIVATE -Werror)
    if(NOT R5_WERROR_PENDING_DIRS)
      continue()
    endif()
    # A source of a pending directory: -Wno-error after the target's -Werror
    # (source options come last), so that its warnings show but do not fail.
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(src IN LISTS sources)
      if(src MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE abs)
      foreach(dir IN LISTS R5_WERROR_PENDING_DIRS)
        set(dir_abs "${CMAKE_SOURCE_DIR}/${dir}")
        cmake_path(IS_PREFIX dir_abs "${abs}" NORMALIZE pending)
        if(pending)
          set_source_files_properties(${abs} TARGET_DIRECTORY ${target}
            PROPERTIES COMPILE_OPTIONS -Wno-error)
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

function(r5_strict_warnings_below directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      r5_strict_warnings(${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirectories)
    r5_strict_warnings_below(${sub})
  endforeach()
endfunction()
