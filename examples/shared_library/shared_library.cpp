// A program that knows nothing of the runtime: the tasks run inside
// libtally.so, which carries its own copy.
#include <cstdio>

#include "tally.hpp"

int main() { std::printf("sum of 1 to 1000 in 4 tasks: %lld\n", static_cast<long long>(tally::sumInTasks(1000, 4))); }
