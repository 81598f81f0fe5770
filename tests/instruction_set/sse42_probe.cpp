// Built with -msse4.2: a checksum step over a value the compiler cannot know,
// so that a crc32 instruction runs.  The instruction-set check must refuse it.
#include <nmmintrin.h>

int main(int argc, char**) {
  volatile unsigned value = 0x12345678u + static_cast<unsigned>(argc);
  return _mm_crc32_u32(0, value) == 0 ? 1 : 0;
}
