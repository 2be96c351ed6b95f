# The publisher's command line as a release engineer meets it:
#   cmake -DPUBLISH=<karvo_publish> -P karvo_publish_cli_test.cmake
# --help goes to standard output with exit code 0 and names every command;
# wrong arguments go to standard error with exit code 2.
foreach(help --help -h)
  execute_process(COMMAND ${PUBLISH} ${help} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(SEND_ERROR "${help}: exit ${rc}, standard error:\n${err}")
  endif()
  foreach(command "--release DIR" "--renew --out DIR" "report --log" "root --out" "keys --out" "sign --file"
                  "refresh --out")
    string(FIND "${out}" "karvo_publish ${command}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${help} does not show \"karvo_publish ${command}\":\n${out}")
    endif()
  endforeach()
endforeach()

foreach(wrong "--release;r;--colour;red" "--out;o" "root;--threshold")
  execute_process(COMMAND ${PUBLISH} ${wrong} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${err}" "karvo_publish --help" at)
  if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR at EQUAL -1)
    message(SEND_ERROR "${wrong}: exit ${rc}, standard output:\n${out}\nstandard error:\n${err}")
  endif()
endforeach()
