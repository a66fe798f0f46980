# How every file is compiled and linked.

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

add_compile_options(-Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wimplicit-fallthrough -Werror)
# Designated initialisers leave members at their defaults on purpose.
add_compile_options(-Wno-missing-field-initializers)
# g++ 12 raises these falsely inside std::string and std::optional when it optimises.
add_compile_options(-Wno-restrict -Wno-maybe-uninitialized)

# With paths made relative to the checkout, all checkouts share one cache.
find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE})
endif()

add_link_options(-fuse-ld=mold -Wl,--gc-sections -Wl,--as-needed)

set(KIV_SANITIZE "" CACHE STRING "Sanitizers to build with, as -fsanitize takes them")
if(KIV_SANITIZE)
  add_compile_options(-O1 -fsanitize=${KIV_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${KIV_SANITIZE})
else()
  add_link_options(-static-libstdc++ -static-libgcc)
endif()
