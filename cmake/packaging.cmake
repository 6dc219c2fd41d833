# The Linux packages, made by CPack from this build folder (scripts/package):
#   - veltra-connect_<version>_amd64.deb: the install rules of component `deb` under /;
#   - veltra-connect-<version>-linux-x86_64.tar.gz: the portable bundle, component `bundle`,
#     one folder that the updater replaces as a whole.
# Both carry the same executable; marker files tell it at run time how it was installed
# (core/installation.hpp). docs/packaging.md describes the layouts. The rules install nothing on
# a plain `cmake --install`: their paths are the packages' own.
if(WIN32 OR NOT TARGET veltra-connect)
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/udev_rule.cmake)

set(packaging_source ${PROJECT_SOURCE_DIR}/packaging/linux)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
file(READ ${PROJECT_SOURCE_DIR}/config/app.json packaging_app_json)
string(JSON package_name GET "${packaging_app_json}" identity package_name)
string(JSON package_version GET "${packaging_app_json}" identity version)
string(JSON package_id GET "${packaging_app_json}" identity identifier)
string(JSON package_company GET "${packaging_app_json}" identity company)
if(NOT package_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "config/app.json says version ${package_version}, the top-level "
                      "CMakeLists.txt ${PROJECT_VERSION}: make them agree")
endif()

# ---- generated files ---------------------------------------------------------------------------
set(udev_rule_name 70-${package_name}.rules)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/config/boards.json ${packaging_source}/changelog
             ${packaging_source}/${package_name}.1)
veltra_write_udev_rule(${PROJECT_SOURCE_DIR}/config/boards.json
                       ${packaging_out}/${udev_rule_name})
# The package scripts, with the devices of the same table (udev_rule.cmake).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaging_source}/postinst
             ${packaging_source}/postrm)
veltra_udev_trigger_function(${PROJECT_SOURCE_DIR}/config/boards.json VELTRA_TRIGGER_BOARDS)
foreach(script IN ITEMS postinst postrm)
  configure_file(${packaging_source}/${script} ${packaging_out}/${script} @ONLY)
endforeach()

# gzip -n: no name or time stamp inside, so the same text always packs to the same bytes.
function(packaging_gzip input output)
  execute_process(COMMAND gzip -9n -c ${input} OUTPUT_FILE ${output} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${input} failed")
  endif()
endfunction()
packaging_gzip(${packaging_source}/changelog ${packaging_out}/changelog.gz)
packaging_gzip(${packaging_source}/${package_name}.1 ${packaging_out}/${package_name}.1.gz)
file(WRITE ${packaging_out}/package-format "deb\n")
# The marker also states the bundle's version: the updater installs a bundle only when this is newer.
file(WRITE ${packaging_out}/bundle-marker
     "# A ${package_name} bundle folder: the application's updater replaces this folder as a whole.\n"
     "version=${package_version}\n")

# ---- the .deb (installed under /) --------------------------------------------------------------
set(share usr/share/${package_name})
install(TARGETS veltra-connect RUNTIME DESTINATION usr/bin COMPONENT deb EXCLUDE_FROM_ALL)
install(DIRECTORY ${PROJECT_BINARY_DIR}/ui/ DESTINATION ${share}/ui COMPONENT deb EXCLUDE_FROM_ALL)
# Beside the UI: this copy belongs to the package manager (the updater refuses to replace it and
# the UI shows the package's fix for device access).
install(FILES ${packaging_out}/package-format DESTINATION ${share} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${packaging_source}/${package_id}.desktop
        DESTINATION usr/share/applications COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${packaging_source}/${package_id}.metainfo.xml
        DESTINATION usr/share/metainfo COMPONENT deb EXCLUDE_FROM_ALL)
foreach(icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file} RENAME ${package_id}.png
          DESTINATION usr/share/icons/hicolor/${size}/apps COMPONENT deb EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.svg RENAME ${package_id}.svg
        DESTINATION usr/share/icons/hicolor/scalable/apps COMPONENT deb EXCLUDE_FROM_ALL)
# Debian 12 keeps the udev rules of packages in /lib/udev/rules.d.
install(FILES ${packaging_out}/${udev_rule_name} DESTINATION lib/udev/rules.d COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${packaging_source}/copyright ${packaging_out}/changelog.gz
        DESTINATION usr/share/doc/${package_name} COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${packaging_out}/${package_name}.1.gz DESTINATION usr/share/man/man1 COMPONENT deb EXCLUDE_FROM_ALL)
# The simulator's scenarios, for `--simulate` with VELTRA_SIM_SCENARIO (the manual page names them).
set(scenarios ${PROJECT_SOURCE_DIR}/src/sim/scenarios/)
install(DIRECTORY ${scenarios} DESTINATION ${share}/scenarios COMPONENT deb EXCLUDE_FROM_ALL
        FILES_MATCHING PATTERN "*.json")

# ---- the portable bundle (one folder) ----------------------------------------------------------
install(TARGETS veltra-connect RUNTIME DESTINATION . COMPONENT bundle EXCLUDE_FROM_ALL)
install(DIRECTORY ${PROJECT_BINARY_DIR}/ui/ DESTINATION ui COMPONENT bundle EXCLUDE_FROM_ALL)
install(FILES ${packaging_out}/bundle-marker RENAME .veltra-bundle DESTINATION . COMPONENT bundle EXCLUDE_FROM_ALL)
install(FILES ${packaging_out}/${udev_rule_name} DESTINATION . COMPONENT bundle EXCLUDE_FROM_ALL)
install(FILES ${packaging_source}/bundle-README.md RENAME README.md DESTINATION .
        COMPONENT bundle EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.svg RENAME ${package_id}.svg DESTINATION .
        COMPONENT bundle EXCLUDE_FROM_ALL)
install(DIRECTORY ${scenarios} DESTINATION scenarios COMPONENT bundle EXCLUDE_FROM_ALL
        FILES_MATCHING PATTERN "*.json")

# What the packages carry that the build makes; scripts/package builds just this.
add_custom_target(veltra_package_files)
add_dependencies(veltra_package_files veltra-connect)
# The command-line flashing tool (binaries/README.md), in both, once it is built here.
if(TARGET jlflash)
  install(TARGETS jlflash RUNTIME DESTINATION usr/bin COMPONENT deb EXCLUDE_FROM_ALL)
  install(TARGETS jlflash RUNTIME DESTINATION . COMPONENT bundle EXCLUDE_FROM_ALL)
  add_dependencies(veltra_package_files jlflash)
  # Its manual page, which the build writes from the tool's help texts once the tool is linked.
  add_custom_command(OUTPUT ${packaging_out}/jlflash.1.gz
    COMMAND sh -c "gzip -9n -c '${VELTRA_JLFLASH_MANUAL_PAGE}' > '${packaging_out}/jlflash.1.gz'"
    DEPENDS jlflash
    COMMENT "Compressing the manual page of jlflash"
    VERBATIM)
  add_custom_target(veltra_jlflash_manual_page DEPENDS ${packaging_out}/jlflash.1.gz)
  add_dependencies(veltra_package_files veltra_jlflash_manual_page)
  install(FILES ${packaging_out}/jlflash.1.gz DESTINATION usr/share/man/man1 COMPONENT deb
          EXCLUDE_FROM_ALL)
endif()

# ---- CPack --------------------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME ${package_name})
set(CPACK_PACKAGE_VERSION ${package_version})
set(CPACK_PACKAGE_VENDOR ${package_company})
set(CPACK_PACKAGE_CONTACT "${package_company} <support@veltra.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audio DSP board companion: console, telemetry, firmware")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/cpack)
set(CPACK_THREADS 0)

set(CPACK_DEBIAN_PACKAGE_NAME ${package_name})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.veltra.example/")
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Veltra Connect talks to the maker's audio DSP boards over USB HID: a
console for their text commands, live telemetry, and firmware updates over
the chip's USB download mode. A udev rule lets the user at the desktop open
the boards without root.")
# The runtime libraries the executable links, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging_out}/postinst ${packaging_out}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

# Each generator packs its own component, in a layout of its own (packaging/generator.cmake in the build folder).
set(VELTRA_PACKAGE_BUNDLE_NAME ${package_name}-${package_version}-linux-x86_64)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/generator.cmake)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/generator.cmake CONTENT [=[
# Read by cpack for each generator: which component it packs, where it is rooted.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "@PROJECT_BINARY_DIR@;@PROJECT_NAME@;deb;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_INSTALL_CMAKE_PROJECTS "@PROJECT_BINARY_DIR@;@PROJECT_NAME@;bundle;/")
  set(CPACK_PACKAGE_FILE_NAME "@VELTRA_PACKAGE_BUNDLE_NAME@")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
]=] @ONLY)

include(CPack)
