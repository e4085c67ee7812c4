# Every outside library the core links, as imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

# libcurl's headers only: the program loads the library on its first request
# (src/platform/curl_library.cpp), so nothing links it.
add_library(orvel_curl_headers INTERFACE)
target_include_directories(orvel_curl_headers INTERFACE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(orvel_curl_headers INTERFACE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_COMPILE_DEFINITIONS>)
target_link_libraries(orvel_curl_headers INTERFACE ${CMAKE_DL_LIBS})

# Header-only: standalone Asio and Howard Hinnant's date.
add_library(orvel_asio INTERFACE)
target_compile_definitions(orvel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(orvel_asio INTERFACE Threads::Threads)
add_library(orvel_date INTERFACE)

find_package(mimalloc REQUIRED)
if(ORVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ORVEL_BUILD_BENCH AND NOT ORVEL_SANITIZE)
  find_package(benchmark REQUIRED)
endif()
