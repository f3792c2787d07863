# Deployment settings: host names, links and built-in values that differ per deployment.
# They become one generated header, read by the app and the engine alike; nothing reads
# them from the environment at run time. Defaults are placeholders under the reserved
# .example domain; a real deployment sets them with -D on the cmake command line.

set(VESK_APP_ID "app.veskdovi.sarn" CACHE STRING "Application identifier (also program and icon name)")
set(VESK_BUILD_NUMBER "1" CACHE STRING "Build number; the app names its version as <version>+<build>")
set(VESK_APP_VERSION "${PROJECT_VERSION}")
set(VESK_INSTALL_ROOT "/usr/lib/vesk-sarn" CACHE STRING "Absolute install folder of the launcher")

set(VESK_API_HOST "api.vesk.example" CACHE STRING "Primary API host")
set(VESK_FRONT_A_HOST "front-a.vesk.example" CACHE STRING "Regional front A")
set(VESK_FRONT_A_ORIGIN "origin-a.vesk.example" CACHE STRING "Origin host that front A's certificate must name")
set(VESK_FRONT_B_HOST "front-b.vesk.example" CACHE STRING "Regional front B")
set(VESK_FRONT_B_ORIGIN "origin-b.vesk.example" CACHE STRING "Origin host that front B's certificate must name")
set(VESK_DOWNLOAD_HOST "download.vesk.example" CACHE STRING "Download host (update manifest and packages)")
set(VESK_DOWNLOAD_MIRROR "https://mirror.vesk.example/vesk-sarn" CACHE STRING "Public mirror of the downloads (base URL)")
set(VESK_PANEL_HOSTS "panel.vesk.example" CACHE STRING "Panel hosts, separated by ';'")
set(VESK_WEB_PANEL_RU_HOST "panel-ru.vesk.example" CACHE STRING "Web panel for Russian-speaking users (renewal)")
set(VESK_WEB_PANEL_EN_HOST "panel-en.vesk.example" CACHE STRING "Web panel for everyone else (renewal)")
set(VESK_TEST_HOST_DOMAINS "test.vesk.example" CACHE STRING "Domains of the service's test hosts, separated by ';'")

set(VESK_BOT_HANDLE "vesk_dovi_bot" CACHE STRING "Telegram bot handle, without @")
set(VESK_TELEGRAM_LINK_HOST "t.me" CACHE STRING "Telegram's link host")
set(VESK_TELEGRAM_CHAT_LINK "https://t.me/+veskdovi_chat_linux" CACHE STRING "Users' chat invite link (linux)")
set(VESK_TELEGRAM_CHANNEL_LINK "https://t.me/+veskdovi_news_linux" CACHE STRING "Information channel invite link (linux)")
# The other platforms' pairs, kept so the link sets stay one table.
set(VESK_TELEGRAM_CHAT_LINK_ANDROID "https://t.me/+veskdovi_chat_android" CACHE STRING "Users' chat invite link (android)")
set(VESK_TELEGRAM_CHANNEL_LINK_ANDROID "https://t.me/+veskdovi_news_android" CACHE STRING "Information channel invite link (android)")
set(VESK_TELEGRAM_CHAT_LINK_IOS "https://t.me/+veskdovi_chat_ios" CACHE STRING "Users' chat invite link (ios)")
set(VESK_TELEGRAM_CHANNEL_LINK_IOS "https://t.me/+veskdovi_news_ios" CACHE STRING "Information channel invite link (ios)")
set(VESK_TELEGRAM_CHAT_LINK_WINDOWS "https://t.me/+veskdovi_chat_windows" CACHE STRING "Users' chat invite link (windows)")
set(VESK_TELEGRAM_CHANNEL_LINK_WINDOWS "https://t.me/+veskdovi_news_windows" CACHE STRING "Information channel invite link (windows)")
set(VESK_TELEGRAM_CHAT_LINK_MACOS "https://t.me/+veskdovi_chat_macos" CACHE STRING "Users' chat invite link (macos)")
set(VESK_TELEGRAM_CHANNEL_LINK_MACOS "https://t.me/+veskdovi_news_macos" CACHE STRING "Information channel invite link (macos)")
set(VESK_PRIVACY_URL "https://vesk.example/privacy" CACHE STRING "Privacy policy page")
set(VESK_SUPPORT_EMAIL "support@vesk.example" CACHE STRING "Support address")
set(VESK_FOOTER_NOTICE "© 2023–2025 Vesk Dovi Ltd." CACHE STRING "Footer line of every page: years and company")

# Built-in service-tunnel entries: name|host|port|sni|pbk|sid, separated by ';', and the shared user id.
set(VESK_TUNNEL_ENTRIES
  "msk1|192.0.2.11|2053|edge1.vesk.example|Tq7mLsR2vKe9BnWx4HcJd8FgZp3YaUoE6iN1rVtQw0M|9c3b5a18;pol2|192.0.2.12|2053|edge2.vesk.example|Hb3_Kw9ZqLx2Mv8-Rt5NcYe7Jp4GfUa1Ds6WoEi0Bn_|6d2e8c71;ams1|192.0.2.13|2053|edge3.vesk.example|Wn4Pe8Qs2Vb6Xk0Ym3Zt7Rc1Lh5Gj9Fd-Ua2Ko8Ei_4|e4a6b2f9"
  CACHE STRING "Built-in service-tunnel entries")
set(VESK_TUNNEL_USER_ID "5e0a2c41-d7f3-4a18-8c6e-92f1b0d4e357" CACHE STRING "Shared user id of the built-in entries")
set(VESK_QUALITY_DIGEST "0000000000000000000000000000000000000000000000000000000000000000"
  CACHE STRING "SHA-256 (hex) of the quality test object")

foreach(v VESK_API_HOST VESK_FRONT_A_HOST VESK_FRONT_A_ORIGIN VESK_FRONT_B_HOST VESK_FRONT_B_ORIGIN
          VESK_DOWNLOAD_HOST VESK_PANEL_HOSTS VESK_WEB_PANEL_RU_HOST VESK_WEB_PANEL_EN_HOST
          VESK_TEST_HOST_DOMAINS)
  string(TOLOWER "${${v}}" lower)
  if(NOT lower STREQUAL "${${v}}")
    message(FATAL_ERROR "${v} must be lower case: ${${v}}")
  endif()
endforeach()

# Writes <out_dir>/vesk/deployment.h from the variables visible in the caller's scope, so a
# test build can override some of them inside a function and generate its own copy.
function(vesk_generate_deployment out_dir)
  configure_file(${PROJECT_SOURCE_DIR}/common/deployment.h.in ${out_dir}/vesk/deployment.h @ONLY)
endfunction()

set(VESK_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
vesk_generate_deployment(${VESK_GENERATED_DIR})
add_library(vesk_deployment INTERFACE)
target_include_directories(vesk_deployment INTERFACE ${VESK_GENERATED_DIR})
