// The libFuzzer entry of one target, chosen by RANVALE_FUZZ_FUNCTION when built.
#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return RANVALE_FUZZ_FUNCTION(data, size); }
