# Turns the shell configuration file into the plain copy and the compiled record. Inputs: the
# QUILLMERE_* build values, QM_SHELL_CONFIG_FILE and QM_SHELL_GENERATED (the output folder). Runs
# inside the configure step, and on its own with cmake -P (the start-up tests use a test key).
# Unconfigured values: hosts under .invalid; an empty updater key stays empty in the record.
foreach(pair
    "QUILLMERE_SERVICE_ORIGIN=https://api.quillmere.invalid"
    "QUILLMERE_STAGING_SERVICE_ORIGIN=https://api.staging.quillmere.invalid"
    "QUILLMERE_UPDATE_HOST=https://updates.quillmere.invalid"
    "QUILLMERE_ANALYTICS_INGEST_ORIGIN=https://ingest.analytics.invalid"
    "QUILLMERE_ANALYTICS_ASSET_ORIGIN=https://assets.analytics.invalid"
    "QUILLMERE_FONT_STYLE_ORIGIN=https://fonts.quillmere.invalid"
    "QUILLMERE_FONT_FILE_ORIGIN=https://fontfiles.quillmere.invalid"
    "QUILLMERE_ASSET_ORIGIN=http://asset.localhost"
    "QUILLMERE_DEV_SERVER_URL=http://localhost:1420"
    )
  string(FIND "${pair}" "=" at)
  string(SUBSTRING "${pair}" 0 ${at} name)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${pair}" ${at} -1 value)
  if("${${name}}" STREQUAL "")
    set(${name} "${value}")
  endif()
endforeach()
set(QM_UPDATER_PUBKEY_TEXT "${QUILLMERE_UPDATER_PUBKEY}")
if("${QM_UPDATER_PUBKEY_TEXT}" STREQUAL "")
  set(QM_UPDATER_PUBKEY_TEXT "TODO_PROVIDE_SIGNING_KEY")
endif()
# file(READ) drops carriage returns: check the file's CRLF line ends on its bytes, and write the
# plain copy's line ends back as CRLF.
file(READ ${QM_SHELL_CONFIG_FILE} qm_hex HEX)
string(REGEX MATCHALL ".." qm_bytes "${qm_hex}")
set(qm_prev "")
foreach(byte ${qm_bytes})
  if(byte STREQUAL "0a" AND NOT qm_prev STREQUAL "0d")
    message(FATAL_ERROR "${QM_SHELL_CONFIG_FILE} must have CRLF line ends")
  endif()
  set(qm_prev ${byte})
endforeach()
file(READ ${QM_SHELL_CONFIG_FILE} qm_plain)
string(CONFIGURE "${qm_plain}" qm_plain @ONLY)

function(qm_cpp_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\r\\n\"\n    \"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

string(JSON qm_window GET "${qm_plain}" app windows 0)
string(JSON qm_csp GET "${qm_plain}" app security csp)
string(JSON qm_asset_enable GET "${qm_plain}" app security assetProtocol enable)
string(JSON qm_scope_len LENGTH "${qm_plain}" app security assetProtocol scope)
string(JSON qm_dist GET "${qm_plain}" build frontendDist)
string(JSON qm_dev GET "${qm_plain}" build devUrl)
if(NOT qm_scope_len EQUAL 0)
  message(FATAL_ERROR "${QM_SHELL_CONFIG_FILE}: the asset protocol's scope must start empty")
endif()

# The record runs with the production origin, and the asset protocol's local origin after asset:.
string(REPLACE "${QUILLMERE_STAGING_SERVICE_ORIGIN}" "${QUILLMERE_SERVICE_ORIGIN}" qm_csp "${qm_csp}")
string(REPLACE "img-src 'self' asset: " "img-src 'self' asset: ${QUILLMERE_ASSET_ORIGIN} " qm_csp "${qm_csp}")
string(REPLACE "; " ";" qm_csp_list "${qm_csp}")
set(qm_csp_rows "")
foreach(directive ${qm_csp_list})
  string(FIND "${directive}" " " space)
  string(SUBSTRING "${directive}" 0 ${space} name)
  math(EXPR from "${space} + 1")
  string(SUBSTRING "${directive}" ${from} -1 sources)
  string(APPEND qm_csp_rows "    {\"${name}\", \"${sources}\"},\n")
endforeach()

# A JSON list of strings at the given path, as C++ initialisers.
function(qm_string_list out)
  string(JSON count LENGTH "${qm_plain}" ${ARGN})
  set(items "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON item GET "${qm_plain}" ${ARGN} ${i})
      string(APPEND items "\"${item}\", ")
    endforeach()
  endif()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()
qm_string_list(qm_icons bundle icon)
qm_string_list(qm_resources bundle resources)

foreach(key productName version identifier)
  string(JSON qm_${key} GET "${qm_plain}" ${key})
endforeach()
foreach(key label url title resizable decorations)
  string(JSON qm_w_${key} GET "${qm_window}" ${key})
endforeach()
foreach(flag resizable decorations asset_enable)
  set(var qm_w_${flag})
  if(flag STREQUAL "asset_enable")
    set(var qm_asset_enable)
  endif()
  if(${var})
    set(${var} true)
  else()
    set(${var} false)
  endif()
endforeach()

qm_cpp_literal(qm_plain_literal "${qm_plain}")
string(REPLACE "\n" "\r\n" qm_plain_crlf "${qm_plain}")
file(CONFIGURE OUTPUT ${QM_SHELL_GENERATED}/shell_config_record.h CONTENT [=[
#pragma once
// Generated from shell/quillmere.json when the build is configured.
#include <string_view>

namespace qm::shell::generated {

struct CspRow {
  std::string_view name;
  std::string_view sources;
};

inline constexpr std::string_view kProductName = "@qm_productName@";
inline constexpr std::string_view kVersion = "@qm_version@";
inline constexpr std::string_view kIdentifier = "@qm_identifier@";
inline constexpr std::string_view kWindowLabel = "@qm_w_label@";
inline constexpr std::string_view kWindowPage = "@qm_w_url@";
inline constexpr std::string_view kWindowTitle = "@qm_w_title@";
inline constexpr bool kWindowResizable = @qm_w_resizable@;
inline constexpr bool kWindowDecorations = @qm_w_decorations@;
inline constexpr CspRow kCsp[] = {
@qm_csp_rows@};
inline constexpr bool kAssetProtocolEnabled = @qm_asset_enable@;
inline constexpr std::string_view kFrontendDist = "@qm_dist@";
inline constexpr std::string_view kDevUrl = "@qm_dev@";
inline constexpr std::string_view kIcons[] = {@qm_icons@};
inline constexpr std::string_view kResources[] = {@qm_resources@};
inline constexpr std::string_view kUpdaterEndpoint = "@QUILLMERE_UPDATE_HOST@/windows-prod-msi/latest.json";
inline constexpr std::string_view kUpdaterPubkey = "@QUILLMERE_UPDATER_PUBKEY@";
inline constexpr std::string_view kPlainCopy =
    @qm_plain_literal@;

}  // namespace qm::shell::generated
]=] @ONLY)

file(WRITE ${QM_SHELL_GENERATED}/quillmere.json "${qm_plain_crlf}")
