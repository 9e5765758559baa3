# cmake -DDIR=... -DSOURCE=... -P make_test_key.cmake: a minisign key pair without password in
# DIR (updater-test.key, updater-test.pub) and SOURCE, which defines the program's update key
# as that public key, base64-encoded as a whole.
file(MAKE_DIRECTORY ${DIR})
execute_process(COMMAND minisign -G -f -W -p ${DIR}/updater-test.pub -s ${DIR}/updater-test.key
                INPUT_FILE /dev/null OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "minisign -G failed (${rc}); scripts/setup.sh installs minisign")
endif()
execute_process(COMMAND base64 -w0 ${DIR}/updater-test.pub OUTPUT_VARIABLE key RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "base64 failed")
endif()
file(WRITE ${SOURCE} "// Made by tests/e2e/make_test_key.cmake: the end-to-end suite's update key.\n"
                     "#include \"config/packaged_config.hpp\"\n\n"
                     "std::string forklume_lib::config::packaged_updater_pubkey() { return \"${key}\"; }\n")
