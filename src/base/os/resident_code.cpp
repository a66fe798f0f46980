#include "base/os/resident_code.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "base/os/fd.h"

namespace kiv::os {
namespace {

struct Span {
  std::uintptr_t start = 0, end = 0;
};

// What the executable's program headers say of its image: the segments that it cannot write, and
// the stretches whose pages hold the process's own copy, which the loader wrote (those that it
// can write, and those that it made read-only once relocated).
struct Image {
  std::vector<Span> read_only, written;
};

Image executable_image(std::uintptr_t page) {
  Image image;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* into) {
        auto& found = *static_cast<Image*>(into);
        for (int index = 0; index < info->dlpi_phnum; ++index) {
          const ElfW(Phdr)& header = info->dlpi_phdr[index];
          const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
          const Span span{start, start + header.p_memsz};
          if (header.p_type == PT_GNU_RELRO ||
              (header.p_type == PT_LOAD && header.p_flags & PF_W)) {
            found.written.push_back(span);
          } else if (header.p_type == PT_LOAD) {
            found.read_only.push_back(span);
          }
        }
        return 1;  // The executable comes first, before the libraries that it loaded.
      },
      &image);
  for (Span& span : image.read_only) {
    span = {span.start / page * page, (span.end + page - 1) / page * page};
  }
  for (Span& span : image.written) {
    span = {span.start / page * page, (span.end + page - 1) / page * page};
  }
  return image;
}

bool written(const Image& image, std::uintptr_t address) {
  return std::ranges::any_of(image.written, [address](const Span& span) {
    return span.start <= address && address < span.end;
  });
}

// The page map's entry of a page: whether it is present, and whether it is a page of a file,
// which a copy of the process's own is not.
constexpr std::uint64_t present = std::uint64_t{1} << 63;
constexpr std::uint64_t of_a_file = std::uint64_t{1} << 61;

}  // namespace

Result<std::size_t> let_go_of_code() {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const Image image = executable_image(page);
  const int opened = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (opened < 0) return fail(os_error());
  const Fd pagemap(opened);
  std::size_t let_go = 0;
  // A stretch of pages none of which is the process's own, and how many of them are mapped.
  std::uintptr_t from = 0;
  std::size_t mapped = 0;
  const auto drop = [&](std::uintptr_t to) {
    // The addresses are the loader's, which no pointer of this program's own came from.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (mapped && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0) {
      let_go += mapped * page;
    }
    mapped = 0;
  };
  constexpr std::size_t batch = 512;
  std::array<std::uint64_t, batch> entries;
  for (const Span& span : image.read_only) {
    from = span.start;
    for (std::uintptr_t at = span.start; at < span.end;) {
      const std::size_t count = std::min<std::size_t>(batch, (span.end - at) / page);
      const ssize_t read = ::pread(pagemap.get(), entries.data(), count * sizeof(entries[0]),
                                   static_cast<off_t>(at / page * sizeof(entries[0])));
      if (read <= 0) return fail(read < 0 ? os_error() : os_error(EIO));
      for (std::size_t index = 0; index < static_cast<std::size_t>(read) / sizeof(entries[0]);
           ++index, at += page) {
        const bool is_present = entries[index] & present;
        if (written(image, at) || (is_present && !(entries[index] & of_a_file))) {
          drop(at);
          from = at + page;
        } else if (is_present) {
          ++mapped;
        }
      }
    }
    drop(span.end);
  }
  return let_go;
}

Result<std::unique_ptr<Periodic>> start_code_release(Duration period) {
  return Periodic::start("code-release", period, [] { std::ignore = let_go_of_code(); });
}

}  // namespace kiv::os
