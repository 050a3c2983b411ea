# The X11 test plays the window manager over an X connection of its own.
if(TARGET DesktopWindowsX11Tests)
  target_link_libraries(DesktopWindowsX11Tests PRIVATE PkgConfig::XCB)
endif()
