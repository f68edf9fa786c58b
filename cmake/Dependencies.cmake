# Every library comes from a Debian package; nothing is downloaded at build time.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Update packages' minisign signatures (Ed25519, BLAKE2b).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Loopback HTTP servers of the tests (the stand-in service); Debian ships it as a compiled library.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(LIBHEIF REQUIRED IMPORTED_TARGET libheif)
# A backup's property lists, XML and binary (the device sidecar links it through libimobiledevice).
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# The window shell only; the core never links GTK.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

set(QM_CORE_LIBS
  PkgConfig::SQLITE3 PkgConfig::RE2 PkgConfig::UUID PkgConfig::GIO PkgConfig::LIBSECRET PkgConfig::LIBZIP
  PkgConfig::SODIUM
  PkgConfig::VIPS PkgConfig::EXIV2 PkgConfig::LIBHEIF PkgConfig::PLIST
  nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog OpenSSL::Crypto CURL::libcurl ICU::uc ICU::i18n
  Threads::Threads)
