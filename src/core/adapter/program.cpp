#include "core/adapter/program.h"

#include "base/os/file.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/adapter/command_template.h"

namespace kiv::adapter {
namespace {

// Split before it is filled, so that a space or a quote in a value cannot change the words.
std::vector<std::string> words_of(std::string_view command, const StaticKeys& keys) {
  if (text::is_blank(subst_adapter_static(command, keys))) return {};
  std::vector<std::string> words = tokenize(command);
  for (std::string& word : words) word = subst_adapter_static(word, keys);
  return words;
}

}  // namespace

std::string resolve_program_in_dir(std::string_view program, const Path& dir) {
  const Path shipped = dir / program;
  return os::is_file(shipped) ? text::utf8_lossy(shipped.native()) : std::string(program);
}

std::optional<std::vector<std::string>> resolve_translation_argv(
    const IdleTranslationBinary& binary, const std::optional<Path>& adapter_dir,
    const std::optional<std::string>& adapter_name) {
  std::vector<std::string> argv;
  if (binary.command && !text::is_blank(*binary.command)) {
    StaticKeys keys{.adapter_name = adapter_name};
    if (adapter_dir) keys.adapter_dir = text::utf8_lossy(adapter_dir->native());
    argv = words_of(*binary.command, keys);
  } else if (binary.path && !text::is_blank(*binary.path)) {
    argv = {*binary.path};
  }
  if (argv.empty()) return std::nullopt;
  if (adapter_dir) argv.front() = resolve_program_in_dir(argv.front(), *adapter_dir);
  return argv;
}

}  // namespace kiv::adapter
