# The libraries kiv stands on. They are linked statically: hooks run kiv several times a turn, and
# loading shared libraries would be most of each run.

# kiv_static_library(NAME archive...) defines lib::NAME from the archives, in link order.
function(kiv_static_library name)
  add_library(lib::${name} INTERFACE IMPORTED)
  foreach(archive IN LISTS ARGN)
    find_library(KIV_ARCHIVE_${archive} lib${archive}.a REQUIRED)
    target_link_libraries(lib::${name} INTERFACE ${KIV_ARCHIVE_${archive}})
  endforeach()
endfunction()

kiv_static_library(boost_json boost_json boost_container)
kiv_static_library(gnutls gnutls hogweed nettle gmp tasn1 idn2 unistring)
# Debian has no archive of p11-kit, on which GnuTLS stands: base/crypto loads it on first use.
find_path(KIV_P11_KIT_INCLUDE p11-kit/p11-kit.h PATH_SUFFIXES p11-kit-1 REQUIRED)
target_include_directories(lib::gnutls INTERFACE ${KIV_P11_KIT_INCLUDE})
kiv_static_library(nettle nettle)
kiv_static_library(ngtcp2 ngtcp2_crypto_gnutls ngtcp2)
target_link_libraries(lib::ngtcp2 INTERFACE lib::gnutls)
kiv_static_library(qrcodegen qrcodegencpp)
kiv_static_library(re2 re2)
kiv_static_library(sodium sodium)
kiv_static_library(sqlite sqlite3)
kiv_static_library(utf8proc utf8proc)

# For tests alone.
kiv_static_library(vterm vterm)
find_package(GTest REQUIRED)
