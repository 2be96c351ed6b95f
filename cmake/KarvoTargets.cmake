# Helpers shared by the folders' CMakeLists.

# The message table of the suite's events (common/KarvoMessages.mc), compiled
# once by windmc and built into every Windows binary beside its version.
if(WIN32)
  find_program(KARVO_WINDMC NAMES ${KARVO_MINGW_PREFIX}-windmc windmc REQUIRED)
  set(KARVO_MESSAGES_DIR ${CMAKE_BINARY_DIR}/messages)
  set(KARVO_MESSAGE_TABLE ${KARVO_MESSAGES_DIR}/MSG00409.bin)
  add_custom_command(OUTPUT ${KARVO_MESSAGE_TABLE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KARVO_MESSAGES_DIR}
    COMMAND ${KARVO_WINDMC} -r ${KARVO_MESSAGES_DIR} -h ${KARVO_MESSAGES_DIR} ${PROJECT_SOURCE_DIR}/common/KarvoMessages.mc
    DEPENDS ${PROJECT_SOURCE_DIR}/common/KarvoMessages.mc
    COMMENT "Compiling the event message table" VERBATIM)
  add_custom_target(karvo_messages DEPENDS ${KARVO_MESSAGE_TABLE})
endif()

# karvo_version_resource(<target> DESCRIPTION <text> FILENAME <name> [VERSION a.b.c.d])
# Adds a version resource filled from the project version (or VERSION) to a Windows binary.
function(karvo_version_resource target)
  cmake_parse_arguments(ARG "" "DESCRIPTION;FILENAME;VERSION" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  if(NOT ARG_VERSION)
    set(ARG_VERSION ${PROJECT_VERSION})
  endif()
  string(REPLACE "." ";" parts "${ARG_VERSION}")
  list(LENGTH parts n)
  while(n LESS 4)
    list(APPEND parts 0)
    list(LENGTH parts n)
  endwhile()
  list(GET parts 0 KV_MAJOR)
  list(GET parts 1 KV_MINOR)
  list(GET parts 2 KV_PATCH)
  list(GET parts 3 KV_BUILD)
  set(KV_DESCRIPTION "${ARG_DESCRIPTION}")
  set(KV_FILENAME "${ARG_FILENAME}")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(KV_FILETYPE "0x1L")
  else()
    set(KV_FILETYPE "0x2L")
  endif()
  set(KV_MESSAGES "LANGUAGE 0x9, 0x1\n1 MESSAGETABLE \"${KARVO_MESSAGE_TABLE}\"")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${KARVO_MESSAGE_TABLE})
  add_dependencies(${target} karvo_messages)
endfunction()

# karvo_tool(<target> [OWN_ENTRY] [OUTPUT_DIR <dir>] SOURCES ... LIBS ...)
# A console program that is not part of the product: test programs, the
# publisher, benchmarks. It defines ProgramMain for the platform's Unicode
# entry point, or with OWN_ENTRY its own (wmain on Windows).
function(karvo_tool target)
  cmake_parse_arguments(ARG "OWN_ENTRY" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  if(ARG_OWN_ENTRY)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  else()
    target_link_libraries(${target} PRIVATE karvo_entry_console ${ARG_LIBS})
  endif()
  if(WIN32)
    target_link_options(${target} PRIVATE -municode)
  endif()
  if(ARG_OUTPUT_DIR)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR})
  endif()
endfunction()

# karvo_program(<target> GUI|CONSOLE OUTPUT_DIR <dir> SOURCES ... LIBS ...)
# A program with the platform's Unicode entry point, which calls ProgramMain.
function(karvo_program target)
  cmake_parse_arguments(ARG "GUI;CONSOLE" "OUTPUT_DIR;DESCRIPTION" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  if(ARG_GUI)
    target_link_libraries(${target} PRIVATE karvo_entry_gui)
    if(WIN32)
      set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
    endif()
  else()
    target_link_libraries(${target} PRIVATE karvo_entry_console)
  endif()
  if(WIN32)
    target_link_options(${target} PRIVATE -municode)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  if(ARG_OUTPUT_DIR)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR})
  endif()
  if(NOT ARG_DESCRIPTION)
    set(ARG_DESCRIPTION ${target})
  endif()
  karvo_version_resource(${target} DESCRIPTION "${ARG_DESCRIPTION}" FILENAME "${target}.exe")
  set_property(GLOBAL APPEND PROPERTY KARVO_PRODUCT_TARGETS ${target})
endfunction()

# karvo_plugin(<target> SOURCES ... LIBS ... [OUTPUT_DIR <dir>] [VERSION a.b.c.d] [PRODUCT] [WITHOUT_EXECUTE])
# A plug-in: a DLL on Windows, a shared object on POSIX, exporting exactly
# _Execute (WITHOUT_EXECUTE: a test plug-in that must not export it).
function(karvo_plugin target)
  cmake_parse_arguments(ARG "PRODUCT;WITHOUT_EXECUTE" "OUTPUT_DIR;VERSION;DESCRIPTION;OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll")
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  else()
    set(ARG_OUTPUT_NAME ${target})
  endif()
  if(ARG_OUTPUT_DIR)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR}
                                               RUNTIME_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR})
  endif()
  if(NOT WIN32)
    # Bind the plug-in's references to its own copies of the shared units.
    target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)
  endif()
  if(NOT ARG_DESCRIPTION)
    set(ARG_DESCRIPTION ${target})
  endif()
  karvo_version_resource(${target} DESCRIPTION "${ARG_DESCRIPTION}" FILENAME "${ARG_OUTPUT_NAME}.dll" VERSION "${ARG_VERSION}")
  if(ARG_PRODUCT)
    set_property(GLOBAL APPEND PROPERTY KARVO_PRODUCT_TARGETS ${target})
  endif()
  if(ARG_WITHOUT_EXECUTE)
    set_property(GLOBAL APPEND PROPERTY KARVO_PLUGINS_WITHOUT_EXPORTS ${target})
  else()
    set_property(GLOBAL APPEND PROPERTY KARVO_PLUGINS ${target})
  endif()
endfunction()

# Where a customer machine has the programs: the product layout in the build folder.
set(KARVO_INSTALL_DIR ${CMAKE_BINARY_DIR})

# karvo_fuzz(<name> SOURCES ... LIBS ...): a libFuzzer target, built with the
# "fuzz" preset (clang) only.
# The fuzz build's target "fuzzers" builds them all, and nothing else.
function(karvo_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KARVO_FUZZ)
    return()
  endif()
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  add_dependencies(fuzzers ${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# karvo_update_keys(<target> [ROOTS <pem file>... [THRESHOLD <k>]] [<pem file>...])
# A key list: an object library defining PinnedUpdateKeys(), PinnedRootKeys()
# and PinnedRootThreshold() (service/UpdateSignature.h) with the given PEM
# public keys embedded: the offline root keys after ROOTS, K of which sign the
# release keys in force (THRESHOLD, default 1), and release keys pinned as
# before, each its own root. No files: no key. Every program that links
# karvo_service_core links exactly one (karvo_link_update_keys): none fails
# to link, and so does a second. Relative paths are taken from the source
# tree. Each key must be an RSA public key ("BEGIN PUBLIC KEY"); where the
# openssl tool is at hand, of 2048 bits or more.
function(karvo_update_keys target)
  cmake_parse_arguments(ARG "" "THRESHOLD" "ROOTS" ${ARGN})
  _karvo_key_literals(release ${ARG_UNPARSED_ARGUMENTS})
  _karvo_key_literals(roots ${ARG_ROOTS})
  list(LENGTH ARG_ROOTS root_count)
  set(threshold 1)
  if(ARG_THRESHOLD)
    set(threshold ${ARG_THRESHOLD})
  endif()
  if(root_count EQUAL 0)
    set(threshold 0)
  elseif(NOT threshold MATCHES "^[1-9][0-9]*$" OR threshold GREATER root_count)
    message(FATAL_ERROR "Root key threshold ${threshold}: a whole number from 1 to the ${root_count} root keys")
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Generated by CMake (karvo_update_keys): the pinned update keys.
#include \"service/UpdateSignature.h\"

const std::vector<std::string>& PinnedUpdateKeys() {
  static const std::vector<std::string> keys = {
@release@  };
  return keys;
}

const std::vector<std::string>& PinnedRootKeys() {
  static const std::vector<std::string> keys = {
@roots@  };
  return keys;
}

int32_t PinnedRootThreshold() { return @threshold@; }
" @ONLY)
  add_library(${target} OBJECT ${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# The PEM files as C++ string literals, one per line, in <out>.
function(_karvo_key_literals out)
  find_program(KARVO_OPENSSL_TOOL openssl)
  set(keys "")
  foreach(file ${ARGN})
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "Update key file not found: ${file}")
    endif()
    file(READ "${file}" pem)
    if(NOT pem MATCHES "-----BEGIN PUBLIC KEY-----")
      message(FATAL_ERROR "Not a PEM public key (-----BEGIN PUBLIC KEY-----): ${file}")
    endif()
    if(KARVO_OPENSSL_TOOL)
      execute_process(COMMAND ${KARVO_OPENSSL_TOOL} pkey -pubin -in "${file}" -noout -text
                      OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_QUIET)
      if(NOT rc EQUAL 0 OR NOT text MATCHES "Exponent" OR NOT text MATCHES "Public-Key: \\(([0-9]+) bit\\)")
        message(FATAL_ERROR "Not an RSA public key: ${file}")
      endif()
      if(CMAKE_MATCH_1 LESS 2048)
        message(FATAL_ERROR "RSA key of ${CMAKE_MATCH_1} bits, at least 2048 are needed: ${file}")
      endif()
    endif()
    string(APPEND keys "      R\"KARVOPEM(${pem})KARVOPEM\",\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  endforeach()
  set(${out} "${keys}" PARENT_SCOPE)
endfunction()

# karvo_link_update_keys(<target> <key list>)
# Links the key list's objects into the program.
function(karvo_link_update_keys target keys)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${keys}>)
endfunction()
