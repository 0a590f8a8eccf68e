# Writes the Happ installer with this build's Xray archive digests filled in, from the settings
# QUOLT_XRAY_SHA256_<MACHINE TYPE> (64 hexadecimal digits each; an empty one leaves that machine type
# without a pinned digest, and the installer then refuses to install Xray there), and the folder it
# downloads the archives from, QUOLT_XRAY_SOURCE (an http or https address; empty: the release
# folder of the Xray version that the installer names).
#
# Included by the build with QUOLT_HAPP_INSTALLER_SOURCE and QUOLT_HAPP_INSTALLER_TARGET set; the
# installer's test runs it alone:
#   cmake -DQUOLT_HAPP_INSTALLER_SOURCE=<install-happ.py> -DQUOLT_HAPP_INSTALLER_TARGET=<file>
#         [-DQUOLT_XRAY_SHA256_X86_64=<digest> ...] [-DQUOLT_XRAY_SOURCE=<address>]
#         -P happ_installer.cmake
foreach(machine X86_64 AARCH64 ARMV7L I686)
  set(digest "${QUOLT_XRAY_SHA256_${machine}}")
  string(LENGTH "${digest}" length)
  if(NOT (length EQUAL 0 OR (length EQUAL 64 AND digest MATCHES "^[0-9A-Fa-f]+$")))
    message(FATAL_ERROR "QUOLT_XRAY_SHA256_${machine} must be 64 hexadecimal digits or empty")
  endif()
  string(TOLOWER "${digest}" QUOLT_XRAY_SHA256_${machine})
endforeach()

# The version lives in the installer alone, so that the default address always names the archives
# of the version it pins.
if("${QUOLT_XRAY_SOURCE}" STREQUAL "")
  file(STRINGS "${QUOLT_HAPP_INSTALLER_SOURCE}" version_line REGEX "^XRAY_VERSION = \"v[0-9.]+\"$")
  if(NOT version_line MATCHES "^XRAY_VERSION = \"(v[0-9.]+)\"$")
    message(FATAL_ERROR "${QUOLT_HAPP_INSTALLER_SOURCE} names no XRAY_VERSION")
  endif()
  set(QUOLT_XRAY_SOURCE "https://github.com/XTLS/Xray-core/releases/download/${CMAKE_MATCH_1}")
# The address ends up inside a Python string literal: nothing that could end or escape it.
elseif(NOT QUOLT_XRAY_SOURCE MATCHES "^https?://[A-Za-z0-9._~:/?#@!$&'()*+,;=%-]+$")
  message(FATAL_ERROR "QUOLT_XRAY_SOURCE must be an http:// or https:// address")
endif()

# A staged resource may still be a link to the source file from an earlier layout: never write
# through it.
if(IS_SYMLINK "${QUOLT_HAPP_INSTALLER_TARGET}")
  file(REMOVE "${QUOLT_HAPP_INSTALLER_TARGET}")
endif()
configure_file("${QUOLT_HAPP_INSTALLER_SOURCE}" "${QUOLT_HAPP_INSTALLER_TARGET}" @ONLY)
