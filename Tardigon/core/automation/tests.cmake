# The automation side as a running program, for the end-to-end tests (curl, the shell tool,
# python, the MCP client).
add_executable(automation-test-host ${CMAKE_CURRENT_LIST_DIR}/tests/AutomationTestHost.cpp)
target_link_libraries(automation-test-host PRIVATE TardigonCore)
if(TARGET AutomationEndToEndTests)
  add_dependencies(AutomationEndToEndTests automation-test-host)
  target_compile_definitions(AutomationEndToEndTests
    PRIVATE AUTOMATION_TEST_HOST="$<TARGET_FILE:automation-test-host>")
endif()
if(TARGET CommandLineToolInstallerTests)
  add_dependencies(CommandLineToolInstallerTests tardigon-privileged-helper)
  target_compile_definitions(CommandLineToolInstallerTests
    PRIVATE HELPER_PATH="$<TARGET_FILE:tardigon-privileged-helper>")
endif()
if(TARGET AutomationEndToEndTests)
  add_dependencies(AutomationEndToEndTests tardigon-mcp)
  target_compile_definitions(AutomationEndToEndTests
    PRIVATE TARDIGON_MCP_PATH="$<TARGET_FILE:tardigon-mcp>")
endif()
