# The tray test plays an XEmbed system tray over an X connection of its own.
if(TARGET StatusItemTrayX11Tests)
  target_link_libraries(StatusItemTrayX11Tests PRIVATE PkgConfig::XCB)
endif()
