#include "base/os/heap.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/os/environment.h"
#include "base/os/file.h"
#include "base/os/this_process.h"
#include "base/text/split.h"

namespace kiv::os {
namespace {

constexpr std::string_view tunables = "GLIBC_TUNABLES";
// For its second start: the process's id, then what it was given in `tunables` behind a mark, or
// the id alone where it was given none. The id tells the second start from a process that merely
// found the variable in its environment, which must start again as any other would.
constexpr std::string_view given_tunables = "KIV_GIVEN_GLIBC_TUNABLES";
constexpr std::string_view given_mark = "=";
// Blocks of up to 128 bytes are most of what a busy daemon allocates and frees again at once; the
// larger ones go back to the heap that they came from, where the next thread to need one finds it.
constexpr std::string_view small_thread_caches = "glibc.malloc.tcache_max=128";

// What the first start of this process was given, behind the mark or empty; nothing where `noted`
// was not left by the first start of this very process.
std::optional<std::string_view> given_to_this_process(std::string_view noted) {
  const std::string id = std::to_string(::getpid());
  if (!noted.starts_with(id)) return std::nullopt;
  const std::string_view given = noted.substr(id.size());
  if (!given.empty() && !given.starts_with(given_mark)) return std::nullopt;
  return given;
}

void restore_given_tunables(std::string_view given) {
  if (given.starts_with(given_mark)) {
    set_env(tunables, given.substr(given_mark.size()));
  } else {
    unset_env(tunables);
  }
  unset_env(given_tunables);
}

}  // namespace

void release_free_memory() { ::malloc_trim(0); }

void limit_heap_arenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

void start_with_small_thread_caches() {
  if (const std::optional<std::string> noted = env(given_tunables)) {
    if (const auto given = given_to_this_process(*noted)) {
      restore_given_tunables(*given);
      return;
    }
    unset_env(given_tunables);
  }
  // A process that gave up root as it started is kept from its account's debuggers and its
  // descriptors' listing by the kernel; starting again would hand both back.
  if (::prctl(PR_GET_DUMPABLE) != 1) return;
  // Under valgrind the allocator is the tool's own, which the settings do not touch, and a new
  // start would leave the tool behind: it follows an exec only where asked to.
  if (const auto preloaded = env("LD_PRELOAD");
      preloaded && preloaded->find("/vgpreload_") != std::string::npos) {
    return;
  }
  const Result<std::string> command_line = read_file("/proc/self/cmdline");
  if (!command_line || command_line->empty()) return;
  // Each word ends in a zero byte, the last too.
  const std::string_view words_text(command_line->data(), command_line->size() - 1);
  std::vector<std::string> words;
  for (const std::string_view word : text::split(words_text, std::string_view("\0", 1))) {
    words.emplace_back(word);
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const std::optional<std::string> given = env(tunables);
  const std::string marked = given ? std::string(given_mark) + *given : std::string();
  set_env(given_tunables, std::to_string(::getpid()) + marked);
  // Those given come after, and win where they set the same.
  std::string wanted(small_thread_caches);
  if (given && !given->empty()) wanted += ":" + *given;
  set_env(tunables, wanted);
  // By its path, not by /proc/self/exe, whose name the process would take.
  if (const Result<Path>& executable = executable_path()) ::execv(executable->c_str(), argv.data());
  restore_given_tunables(marked);
}

Result<std::unique_ptr<Periodic>> start_free_memory_release(Duration period) {
  return Periodic::start("heap-release", period, release_free_memory);
}

}  // namespace kiv::os
