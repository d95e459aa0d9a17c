/* The MEX library (libmex) as a plug-in sees it: the entry point every plug-in exports and
 * the error call through which it refuses a request. */
#ifndef GALILEO_MEX_H
#define GALILEO_MEX_H

#include "matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MEX_API __attribute__((visibility("default")))

/* 32-bit plug-ins export their entry with the leading underscore of that platform's C
 * symbol names; the 32-bit host looks it up by the same name. */
#if defined(__i386__)
#define MEX_ENTRY_SYMBOL "_mexFunction"
#else
#define MEX_ENTRY_SYMBOL "mexFunction"
#endif

typedef void (*MexFunctionEntry)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

/* Supplied by every plug-in. */
MEX_API void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[])
    __asm__(MEX_ENTRY_SYMBOL);

/* Ends the current request with an error; does not return. */
MEX_API void mexErrMsgTxt(const char* msg) __attribute__((noreturn));
MEX_API void mexErrMsgIdAndTxt(const char* id, const char* fmt, ...)
    __attribute__((noreturn, format(printf, 2, 3)));
MEX_API void mexWarnMsgTxt(const char* msg);
MEX_API int mexPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
