# Every library the programs link, found once for the whole tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SQLITE3   REQUIRED IMPORTED_TARGET GLOBAL sqlite3)
pkg_check_modules(OPENSSL   REQUIRED IMPORTED_TARGET GLOBAL libcrypto)
pkg_check_modules(GTKMM     REQUIRED IMPORTED_TARGET GLOBAL gtkmm-3.0)
pkg_check_modules(WEBKIT    REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1)
pkg_check_modules(LWS       REQUIRED IMPORTED_TARGET GLOBAL libwebsockets)
pkg_check_modules(ZLIB      REQUIRED IMPORTED_TARGET GLOBAL zlib)
pkg_check_modules(RAPIDJSON REQUIRED IMPORTED_TARGET GLOBAL RapidJSON)
pkg_check_modules(XCB       REQUIRED IMPORTED_TARGET GLOBAL xcb xcb-shm xcb-icccm xkbcommon xkbcommon-x11)
pkg_check_modules(PIXMAN    REQUIRED IMPORTED_TARGET GLOBAL pixman-1)
pkg_check_modules(SPNG      REQUIRED IMPORTED_TARGET GLOBAL spng)
pkg_check_modules(PULSE     REQUIRED IMPORTED_TARGET GLOBAL libpulse)
pkg_check_modules(X11       REQUIRED IMPORTED_TARGET GLOBAL x11)

find_package(GTest REQUIRED)
find_package(benchmark QUIET)
