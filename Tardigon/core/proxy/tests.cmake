# The controller's tests run the extension daemon (the real provider, a recording host) in a
# child process; the namespace test runs the daemon program itself.
if(TARGET ProxyControllerTests)
  target_link_libraries(ProxyControllerTests PRIVATE TardigonExtensionTestSupport)
endif()
if(TARGET ProxyControllerNamespaceTests AND TARGET com.orvendal.Tardigon.ProxyExtension)
  add_dependencies(ProxyControllerNamespaceTests com.orvendal.Tardigon.ProxyExtension)
  target_compile_definitions(ProxyControllerNamespaceTests PRIVATE
    TARDIGON_DAEMON_PATH="$<TARGET_FILE:com.orvendal.Tardigon.ProxyExtension>")
endif()
