# The package rule, run as a package's command runs it:
#   cmake -DKEY=<a PEM public key file> -P CheckPackageKeys_test.cmake
set(check ${CMAKE_CURRENT_LIST_DIR}/CheckPackageKeys.cmake)
string(CONCAT refusal "KARVO-test.msi is not built, no key is pinned: "
       "the package would install whatever answers at the update server as LocalSystem; set "
       "KARVO_ROOT_PUBLIC_KEYS or KARVO_UPDATE_PUBLIC_KEY, or KARVO_UNKEYED_PACKAGE_FOR_TESTING_ONLY=ON "
       "for a test package")
if(NOT EXISTS "${KEY}")
  message(FATAL_ERROR "No key file for the test: ${KEY}")
endif()

# package_case(<name> built|refused <root keys> <release keys> <testing option>)
function(package_case name expected root release testing)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DKARVO_ROOT_PUBLIC_KEYS=${root}" "-DKARVO_UPDATE_PUBLIC_KEY=${release}"
                          "-DKARVO_UNKEYED_PACKAGE_FOR_TESTING_ONLY=${testing}" -DKARVO_PACKAGE=KARVO-test.msi -P ${check}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(FIND "${out}" "${refusal}" at)
  if(expected STREQUAL "refused" AND (rc EQUAL 0 OR at EQUAL -1))
    message(SEND_ERROR "${name}: the package is not refused with the message (exit ${rc}):\n${out}")
  elseif(expected STREQUAL "built" AND NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: the package is refused (exit ${rc}):\n${out}")
  else()
    message(STATUS "${name}: ${expected}")
  endif()
endfunction()

#            case                          expected  root keys          release keys  testing option
package_case("no key"                      refused   ""                 ""            "")
package_case("no key, option OFF"          refused   ""                 ""            OFF)
package_case("lists of empty entries only" refused   ";"                ";;"          OFF)
package_case("a release key"               built     ""                 "${KEY}"      OFF)
package_case("root keys as a list"         built     "${KEY};${KEY}"    ""            OFF)
package_case("a root and a release key"    built     "${KEY}"           "${KEY}"      OFF)
package_case("no key, a test build"        built     ""                 ""            ON)
