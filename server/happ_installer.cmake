# Writes the Happ installer with this build's Xray archive digests filled in, from the settings
# QUOLT_XRAY_SHA256_<MACHINE TYPE> (64 hexadecimal digits each; an empty one leaves that machine type
# without a pinned digest, and the installer then refuses to install Xray there).
#
# Included by the build with QUOLT_HAPP_INSTALLER_SOURCE and QUOLT_HAPP_INSTALLER_TARGET set; the
# installer's test runs it alone:
#   cmake -DQUOLT_HAPP_INSTALLER_SOURCE=<install-happ.py> -DQUOLT_HAPP_INSTALLER_TARGET=<file>
#         [-DQUOLT_XRAY_SHA256_X86_64=<digest> ...] -P happ_installer.cmake
foreach(machine X86_64 AARCH64 ARMV7L I686)
  set(digest "${QUOLT_XRAY_SHA256_${machine}}")
  string(LENGTH "${digest}" length)
  if(NOT (length EQUAL 0 OR (length EQUAL 64 AND digest MATCHES "^[0-9A-Fa-f]+$")))
    message(FATAL_ERROR "QUOLT_XRAY_SHA256_${machine} must be 64 hexadecimal digits or empty")
  endif()
  string(TOLOWER "${digest}" QUOLT_XRAY_SHA256_${machine})
endforeach()

# A staged resource may still be a link to the source file from an earlier layout: never write
# through it.
if(IS_SYMLINK "${QUOLT_HAPP_INSTALLER_TARGET}")
  file(REMOVE "${QUOLT_HAPP_INSTALLER_TARGET}")
endif()
configure_file("${QUOLT_HAPP_INSTALLER_SOURCE}" "${QUOLT_HAPP_INSTALLER_TARGET}" @ONLY)
