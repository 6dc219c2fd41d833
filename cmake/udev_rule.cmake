# veltra_write_udev_rule(<boards.json> <output>): the udev rule that lets the user at the seat
# open the boards without root (TAG+="uaccess", which logind turns into an ACL for that user
# only; no group, no world-writable mode). It grants exactly what the code opens:
#   - hidraw nodes of HID interfaces of the accepted vendors (accepted_hid_vendor_ids);
#   - USB devices in the UBOOT download mode (uboot_vendor_ids × uboot_product_ids);
#   - USB devices of the runtime vendors, which the reboot-into-UBOOT request addresses
#     (runtime_vendor_ids).
# The output depends on the table alone, so the same table always gives the same bytes.
# The ids are checked by src/core/CMakeLists.txt ("0x" and four lowercase hex digits); udev
# compares them with the four lowercase hex digits of sysfs.
# udev_ids(<out> <key>): the ids of list `key` of the table in `boards` (the caller's), without
# their "0x".
function(udev_ids out key)
  string(JSON count LENGTH "${boards}" ${key})
  math(EXPR last "${count} - 1")
  set(ids "")
  foreach(i RANGE ${last})
    string(JSON id GET "${boards}" ${key} ${i})
    string(SUBSTRING "${id}" 2 -1 id)
    list(APPEND ids ${id})
  endforeach()
  set(${out} ${ids} PARENT_SCOPE)
endfunction()

function(veltra_write_udev_rule boards_file output)
  file(READ ${boards_file} boards)
  udev_ids(accepted accepted_hid_vendor_ids)
  udev_ids(uboot_vendors uboot_vendor_ids)
  udev_ids(uboot_products uboot_product_ids)
  udev_ids(runtime_vendors runtime_vendor_ids)

  set(usb_device [[SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device"]])
  set(rule "")
  string(APPEND rule
    "# Veltra Connect: lets the user at the seat open the maker's boards without root.\n"
    "# Generated from config/boards.json by cmake/udev_rule.cmake; edit the table, not this file.\n"
    "#\n"
    "# The package installs it in /lib/udev/rules.d. From a source tree: scripts/install-udev-rule.\n"
    "# By hand: sudo install -m 644 70-veltra-connect.rules /etc/udev/rules.d/ &&\n"
    "#   sudo udevadm control --reload-rules && sudo udevadm trigger\n"
    "# then unplug the board and plug it in again.\n"
    "#\n"
    "# uaccess (a number below 73) gives the logged-in user an ACL on the node; nothing else\n"
    "# changes owner, group or mode.\n"
    "\n"
    "ACTION==\"remove\", GOTO=\"veltra_connect_end\"\n"
    "\n"
    "# HID interfaces of boards running their firmware (accepted_hid_vendor_ids)\n")
  foreach(vendor IN LISTS accepted)
    string(APPEND rule
      "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"${vendor}\", TAG+=\"uaccess\"\n")
  endforeach()
  string(APPEND rule
    "\n# Boards in the UBOOT download mode (uboot_vendor_ids x uboot_product_ids)\n")
  foreach(vendor IN LISTS uboot_vendors)
    foreach(product IN LISTS uboot_products)
      string(APPEND rule "${usb_device}, ATTR{idVendor}==\"${vendor}\", "
                         "ATTR{idProduct}==\"${product}\", TAG+=\"uaccess\"\n")
    endforeach()
  endforeach()
  string(APPEND rule
    "\n# Boards running their firmware, for the request that reboots them into the download mode\n"
    "# (runtime_vendor_ids)\n")
  foreach(vendor IN LISTS runtime_vendors)
    string(APPEND rule "${usb_device}, ATTR{idVendor}==\"${vendor}\", TAG+=\"uaccess\"\n")
  endforeach()
  string(APPEND rule "\nLABEL=\"veltra_connect_end\"\n")

  # Written only when it changes, so that nothing depending on it rebuilds for nothing.
  file(CONFIGURE OUTPUT ${output} CONTENT "${rule}" @ONLY)
endfunction()

# veltra_udev_trigger_function(<boards.json> <out>): the shell function `trigger_boards` of the
# package scripts (packaging/linux/postinst and postrm), in variable <out>. It sends udev a
# "change" for each plugged-in USB device that the rule names, with everything below it (its
# interfaces and their hidraw nodes), so that udev applies the rules as they are now; no other
# device is touched. The devices are the rule's, as idVendor:idProduct patterns of a `case`:
#   - every product of accepted_hid_vendor_ids (the rule's hidraw nodes sit below them);
#   - every uboot_vendor_ids x uboot_product_ids pair;
#   - every product of runtime_vendor_ids.
function(veltra_udev_trigger_function boards_file out)
  file(READ ${boards_file} boards)
  udev_ids(accepted accepted_hid_vendor_ids)
  udev_ids(uboot_vendors uboot_vendor_ids)
  udev_ids(uboot_products uboot_product_ids)
  udev_ids(runtime_vendors runtime_vendor_ids)

  set(patterns "")
  foreach(vendor IN LISTS accepted runtime_vendors)
    list(APPEND patterns "${vendor}:*")
  endforeach()
  foreach(vendor IN LISTS uboot_vendors)
    if(NOT "${vendor}:*" IN_LIST patterns)  # else every product of it is there already
      foreach(product IN LISTS uboot_products)
        list(APPEND patterns "${vendor}:${product}")
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  list(JOIN patterns "|" patterns)

  set(function "")
  string(APPEND function
    "# The maker's boards that are plugged in (generated from config/boards.json by\n"
    "# cmake/udev_rule.cmake): each USB device that the udev rule names, as idVendor:idProduct,\n"
    "# gets a \"change\" with everything below it (interfaces, hidraw nodes). No other device.\n"
    "trigger_boards() {\n"
    "  for device in /sys/bus/usb/devices/*; do\n"
    "    vendor=$(cat \"$device/idVendor\" 2>/dev/null) || continue\n"
    "    product=$(cat \"$device/idProduct\" 2>/dev/null) || continue\n"
    "    case \"$vendor:$product\" in\n"
    "      ${patterns})\n"
    "        udevadm trigger --action=change --parent-match=\"$device\" || true ;;\n"
    "    esac\n"
    "  done\n"
    "}")
  set(${out} "${function}" PARENT_SCOPE)
endfunction()
