/*
 * Ties each Minter to the word that stands for it in JSON, in one table built on first use.
 */
#include "link/ipc/operation.h"

#include "base/json/shape.h"

namespace kiv::ipc {

const json::Names<Minter>& shape_of(json::For<Minter>) {
  static const json::Names<Minter> names{
      {Minter::legacy, "legacy"}, {Minter::cli, "cli"},     {Minter::pump, "pump"},
      {Minter::rc, "rc"},         {Minter::shell, "shell"}, {Minter::wake, "wake"},
  };
  return names;
}

}  // namespace kiv::ipc
