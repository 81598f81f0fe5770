// Must not compile: print takes integers and text, not a double.
#include <runtime/print.hpp>

void misuse() { runtime::print("%d\n", 2.5); }
