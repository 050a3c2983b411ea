# The end-to-end list test runs the extension daemon program in network namespaces it makes.
if(TARGET ConnectionListNamespaceTests AND TARGET com.orvendal.Tardigon.ProxyExtension)
  add_dependencies(ConnectionListNamespaceTests com.orvendal.Tardigon.ProxyExtension)
  target_compile_definitions(ConnectionListNamespaceTests PRIVATE
    TARDIGON_DAEMON_PATH="$<TARGET_FILE:com.orvendal.Tardigon.ProxyExtension>")
endif()
