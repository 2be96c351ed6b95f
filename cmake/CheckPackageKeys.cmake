# The rule for MSI packages: a package is keyed. The service it installs runs
# as LocalSystem what its update configuration lists, so a build that pins no
# key (neither an offline root key nor a release key) makes no package unless
# it says it is for tests.
#
# Run as the first step of a package's command:
#   cmake -DKARVO_ROOT_PUBLIC_KEYS=<list> -DKARVO_UPDATE_PUBLIC_KEY=<list>
#         -DKARVO_UNKEYED_PACKAGE_FOR_TESTING_ONLY=<bool> [-DKARVO_PACKAGE=<name>]
#         -P CheckPackageKeys.cmake
# It fails, saying what to set, when the package would be unkeyed.
# Included, it only defines karvo_keys_pinned.

# karvo_keys_pinned(<out> <key list>...): TRUE when the lists name at least
# one key file (empty entries, such as a stray ";", name none).
function(karvo_keys_pinned out)
  set(keys ${ARGN})  # unquoted: the empty entries drop out
  if(keys)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  karvo_keys_pinned(pinned "${KARVO_ROOT_PUBLIC_KEYS}" "${KARVO_UPDATE_PUBLIC_KEY}")
  if(NOT pinned AND NOT KARVO_UNKEYED_PACKAGE_FOR_TESTING_ONLY)
    if(NOT KARVO_PACKAGE)
      set(KARVO_PACKAGE "The MSI package")
    endif()
    # A message that starts with a space is printed as it is, unwrapped, so a build log shows it whole.
    message(FATAL_ERROR " ${KARVO_PACKAGE} is not built, no key is pinned: the package would install whatever answers "
      "at the update server as LocalSystem; set KARVO_ROOT_PUBLIC_KEYS or KARVO_UPDATE_PUBLIC_KEY, "
      "or KARVO_UNKEYED_PACKAGE_FOR_TESTING_ONLY=ON for a test package")
  endif()
endif()
