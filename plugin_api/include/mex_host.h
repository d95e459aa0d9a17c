/* The host's side of libmex: making a request to a plug-in entry so that an error the
 * plug-in raises ends that request and comes back as a message instead of ending the
 * process. */
#ifndef GALILEO_MEX_HOST_H
#define GALILEO_MEX_HOST_H

#include "mex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Calls entry(nlhs, plhs, nrhs, prhs). Returns 0 when the entry returned normally, 1 when
 * it raised an error, whose message is then in errbuf (NUL-terminated, truncated to
 * errlen). Requests may nest; each ends at its own call. */
MEX_API int mexHostCall(MexFunctionEntry entry, int nlhs, mxArray* plhs[], int nrhs,
                        const mxArray* prhs[], char* errbuf, size_t errlen);

/* Calls fn(ctx) so that a MEX error raised inside it ends the call instead of the
 * process; same results as mexHostCall. */
MEX_API int mexHostGuard(void (*fn)(void* ctx), void* ctx, char* errbuf, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif
