// Bytes from the system's random source, and the seed of the C library's
// generator that `random` draws from.
#pragma once

#include <span>

// Fills `bytes` from getrandom; false when the source failed.
bool systemRandomBytes(std::span<unsigned char> bytes);

// Seeds the generator from the system's random source, so that no two
// processes (a server start, a forked worker) draw the same numbers. Called
// once at a process's start and in each child after fork.
void seedRandomFromSystem();
