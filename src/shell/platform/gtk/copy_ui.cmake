# cmake -DSOURCE=<ui/dist> -DTARGET=<build>/ui -P copy_ui.cmake: a fresh copy when the UI is built.
if(EXISTS "${SOURCE}/index.html")
  file(REMOVE_RECURSE "${TARGET}")
  file(COPY "${SOURCE}/" DESTINATION "${TARGET}")
endif()
