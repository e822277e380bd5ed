# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_library(DEFLATE_LIBRARY NAMES deflate REQUIRED)
find_path(DEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
find_package(OpenSSL REQUIRED)
find_library(LMDB_LIBRARY NAMES lmdb REQUIRED)
find_path(LMDB_INCLUDE_DIR lmdb.h REQUIRED)
find_package(Boost REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

set(OLVEX_THIRD_PARTY
  Threads::Threads ZLIB::ZLIB ${DEFLATE_LIBRARY} OpenSSL::SSL OpenSSL::Crypto
  ${LMDB_LIBRARY} nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
set(OLVEX_THIRD_PARTY_INCLUDES ${DEFLATE_INCLUDE_DIR} ${LMDB_INCLUDE_DIR} ${Boost_INCLUDE_DIRS})
