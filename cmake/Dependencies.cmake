# The Debian packages install no CMake or pkg-config files for mbedtls, so it
# is found by header and library.
find_package(Threads REQUIRED)

find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIBRARY mbedtls REQUIRED)
find_library(MBEDX509_LIBRARY mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)

find_path(CJSON_INCLUDE_DIR cjson/cJSON.h REQUIRED)
find_library(CJSON_LIBRARY cjson REQUIRED)

find_path(COAP_INCLUDE_DIR coap3/coap.h REQUIRED)
find_library(COAP_LIBRARY NAMES coap-3-notls coap-3 REQUIRED)

# zlib serves its CRC-32 only.
find_package(ZLIB REQUIRED)

set(VEXO_DEP_INCLUDE_DIRS ${MBEDTLS_INCLUDE_DIR} ${CJSON_INCLUDE_DIR} ${COAP_INCLUDE_DIR} ${ZLIB_INCLUDE_DIRS})
set(VEXO_DEP_LIBRARIES ${MBEDTLS_LIBRARY} ${MBEDX509_LIBRARY} ${MBEDCRYPTO_LIBRARY}
    ${CJSON_LIBRARY} ${COAP_LIBRARY} ${ZLIB_LIBRARIES})
