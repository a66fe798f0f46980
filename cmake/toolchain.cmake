# How every file is compiled and linked.

set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# The fuzzing build is clang's, which knows neither -Wshadow=local nor the false alarms below.
set(kiv_gcc $<CXX_COMPILER_ID:GNU>)
add_compile_options(-Wall -Wextra $<${kiv_gcc}:-Wshadow=local> -Wnon-virtual-dtor
                    -Wimplicit-fallthrough -Werror)
# Designated initialisers leave members at their defaults on purpose.
add_compile_options(-Wno-missing-field-initializers)
# g++ 12 raises these falsely inside std::string and std::optional when it optimises.
add_compile_options($<${kiv_gcc}:-Wno-restrict> $<${kiv_gcc}:-Wno-maybe-uninitialized>)
# clang holds the value of `KIV_TRY(…);`, a statement expression, to the [[nodiscard]] of `*`.
# And libstdc++ 12's stable sort calls its own get_temporary_buffer, which it marks deprecated.
add_compile_options($<$<CXX_COMPILER_ID:Clang>:-Wno-unused-result>
                    $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>)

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
  # g++ links the undefined-behaviour runtime as a shared library of its own, beside the address
  # sanitizer's. There the two share the function that sets a report's file, so that runtime never
  # learns of log_path, and its reports go to standard error: a daemon's to a log that nobody
  # reads. Linked in, with its symbols kept to the executable, each keeps its own.
  if(KIV_SANITIZE MATCHES "undefined")
    add_link_options($<${kiv_gcc}:-static-libubsan> $<${kiv_gcc}:-Wl,--exclude-libs,libubsan.a>)
  endif()
  # The thread sanitizer does not follow fences, and g++ refuses them with it. Asio's only ones
  # wrap a handler that its executor runs inline, on the calling thread, so they order nothing
  # that the sanitizer must see.
  if(KIV_SANITIZE MATCHES "thread")
    add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  endif()
  # With libstdc++ shared, a program's only thread-local may be a lone bool. mold puts such a
  # one-byte .tbss just before the first writable segment, unaligned, and starts the read-only-
  # after-relocation range there: when the next section's alignment carries it into a new page,
  # that range begins on an unmapped page and the loader refuses the program ("cannot apply
  # additional memory protection after relocation"). Segments that start on a page each keep the
  # range inside its own segment.
  add_link_options(-Wl,-z,separate-loadable-segments)
  # Coverage for the fuzzer everywhere; only the targets of fuzz/ link its main.
  if(KIV_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
else()
  add_link_options(-static-libstdc++ -static-libgcc)
endif()
