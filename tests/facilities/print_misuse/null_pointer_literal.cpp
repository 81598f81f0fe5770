// Must not compile: a literal nullptr names no text, though it converts to
// text as a null character pointer would.
#include <runtime/print.hpp>

void misuse() { runtime::print("%s\n", nullptr); }
