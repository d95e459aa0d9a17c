// E5a code replica generator: the E5a-I/E5a-Q primary codes, no subcarrier.
#define S_FUNCTION_NAME chipgen_bpsk
#define S_FUNCTION_LEVEL 2

#include "chipgen.hpp"
using ChipGenMember = galileo::E5aMember;

#include "chipgen_adapter.hpp"
#include "simulink.c"
