// A /dev/tty that only this process and its children use.
#pragma once

namespace kiv::terminal::testing {

// The kernel tells of reads and opens through /dev/tty by the node, for every process of the
// machine at once, and a count of them that another program's use moves is no count of what a
// test's program did. Gives this process a mount namespace of its own, where a fresh node of
// /dev/tty's device, on a private tmpfs, lies over /dev/tty: the programs it starts open that node
// and the watches it sets follow it, while every other process keeps the machine's. Call it while
// the process has one thread, before anything watches /dev/tty (a static initializer of the test);
// gives whether the node is this process's. It needs root: a user namespace may mount a tmpfs, but
// the kernel opens no device node on a mount made there, so any other account keeps the shared
// node, and with it what other programs of the machine do through /dev/tty.
bool use_own_controlling_terminal_node();

// The mount namespace that the process started in, where /dev/tty is the machine's node, as a
// descriptor that setns(2) takes; -1 where the process has no node of its own.
int machine_mount_namespace();

}  // namespace kiv::terminal::testing
