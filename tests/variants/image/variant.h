// What the variants share: the wait main's loop calls, routed to the variant (WAIT_ROUTED).
#ifndef TESTS_VARIANTS_IMAGE_VARIANT_H
#define TESTS_VARIANTS_IMAGE_VARIANT_H

#include <stdint.h>

extern "C" void variantPassWait(uint32_t cycles);

#endif
