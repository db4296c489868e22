# Runs one device compilation whose command asks ptxas for its resource report (-Xptxas -v, or -v
# for ptxas itself) and keeps the report, so that tests can hold what they read from the GPU image
# against what ptxas says it built.
# -DCOMMAND=<program|arg|arg...> -DREPORT=<file>
string(REPLACE "|" ";" COMMAND "${COMMAND}")
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "device compilation failed:\n${_out}\n${_err}")
endif()
file(WRITE "${REPORT}" "${_out}${_err}")
