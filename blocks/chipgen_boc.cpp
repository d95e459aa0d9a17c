// E1 code replica generator: the E1-B/E1-C primary codes with the BOC(1,1) subcarrier sign.
#define S_FUNCTION_NAME chipgen_boc
#define S_FUNCTION_LEVEL 2

#include "chipgen.hpp"
using ChipGenMember = galileo::E1Member;

#include "chipgen_adapter.hpp"
#include "simulink.c"
