// Built with -mpopcnt: counts the bits of a value the compiler cannot know,
// so that a popcnt instruction runs.  The instruction-set check must refuse it.
int main(int argc, char**) {
  volatile unsigned value = 0x12345678u + static_cast<unsigned>(argc);
  return __builtin_popcount(value) == 14 ? 0 : 1;
}
