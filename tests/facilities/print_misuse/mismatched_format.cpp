// Must not compile: the format asks for text where the argument is a number.
#include <runtime/print.hpp>

void misuse() { runtime::print("%s\n", 42); }
