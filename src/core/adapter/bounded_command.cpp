#include "core/adapter/bounded_command.h"

#include "base/os/run.h"
#include "base/text/split.h"
#include "base/text/utf8.h"
#include "core/adapter/program.h"

namespace kiv::adapter {

RuntimeResult<BoundedOutput> run_bounded_command(std::string_view command, const KeyMap& keys,
                                                 const Bounds& bounds,
                                                 const std::optional<Path>& adapter_dir) {
  const std::vector<std::string> words = KIV_TRY(fill_template_tokens(command, keys));
  return run_bounded_program(KIV_TRY(program_of(words, adapter_dir)), bounds,
                             text::join(words, " "));
}

RuntimeResult<os::Program> program_of(std::vector<std::string> words,
                                      const std::optional<Path>& adapter_dir) {
  if (words.empty()) return empty_command();
  std::string name =
      adapter_dir ? resolve_program_in_dir(words.front(), *adapter_dir) : words.front();
  words.erase(words.begin());
  return os::Program{.name = std::move(name), .args = std::move(words)};
}

RuntimeResult<BoundedOutput> run_bounded_program(const os::Program& program, const Bounds& bounds,
                                                 std::string_view label) {
  const auto ran = os::run(program, {.deadline = bounds.budget,
                                     .input = bounds.input,
                                     .keeps_files_private = bounds.keeps_files_private});
  if (!ran && ran.error().kind == ErrorKind::timed_out) return timed_out(label, bounds.budget);
  if (!ran) return spawn_failed(ran.error());
  return BoundedOutput{.out = text::utf8_lossy(ran->out),
                       .err = text::utf8_lossy(ran->err),
                       .code = ran->status.code};
}

}  // namespace kiv::adapter
