# End-to-end tests of the envelope and the script runner: velad in the
# sandbox with a real broker, the bus daemon and real Lua scripts.
if(COMMAND velad_add_test AND EXISTS ${PROJECT_SOURCE_DIR}/cloud/script_runner.cc)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RUNNER_JSONC REQUIRED IMPORTED_TARGET json-c)
  foreach(t envelope script_runner)
    velad_add_test(velad_${t}_test ${CMAKE_CURRENT_LIST_DIR}/${t}_test.cc)
    target_link_libraries(velad_${t}_test PRIVATE PkgConfig::RUNNER_JSONC)
  endforeach()
  # One case waits out the 30 s script limit.
  set_tests_properties(velad_script_runner_test PROPERTIES TIMEOUT 400)

  add_executable(velad_runner_unit_test ${CMAKE_CURRENT_LIST_DIR}/runner_unit_test.cc)
  target_link_libraries(velad_runner_unit_test PRIVATE velad_core GTest::gtest_main)
  add_test(NAME velad_runner_unit_test COMMAND velad_runner_unit_test)
  set_tests_properties(velad_runner_unit_test PROPERTIES LABELS cloud TIMEOUT 60)
endif()
