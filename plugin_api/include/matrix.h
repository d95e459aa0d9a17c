/* The array library (libmx): the arrays through which a model hands parameters to a
 * plug-in and through which host and plug-in exchange requests. Plain C ABI. */
#ifndef GALILEO_MATRIX_H
#define GALILEO_MATRIX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MX_API __attribute__((visibility("default")))

typedef size_t mwSize;
typedef size_t mwIndex;

typedef struct mxArray_tag mxArray;

typedef enum {
  mxUNKNOWN_CLASS = 0,
  mxCHAR_CLASS,
  mxDOUBLE_CLASS,
  mxSINGLE_CLASS,
  mxINT8_CLASS,
  mxUINT8_CLASS,
  mxINT16_CLASS,
  mxUINT16_CLASS,
  mxINT32_CLASS,
  mxUINT32_CLASS,
  mxINT64_CLASS,
  mxUINT64_CLASS
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

/* An m-by-n numeric array, zero-filled; NULL when the class is not numeric or the size
 * overflows. A complex array keeps its imaginary part after the real part. */
MX_API mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity flag);
MX_API mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag);
MX_API mxArray* mxCreateDoubleScalar(double value);
/* A 1-by-strlen(str) char array. */
MX_API mxArray* mxCreateString(const char* str);
MX_API void mxDestroyArray(mxArray* pa);

/* The real part's first element; NULL for an empty array. */
MX_API void* mxGetData(const mxArray* pa);
MX_API void* mxGetImagData(const mxArray* pa);
MX_API size_t mxGetNumberOfElements(const mxArray* pa);
MX_API size_t mxGetM(const mxArray* pa);
MX_API size_t mxGetN(const mxArray* pa);
MX_API size_t mxGetElementSize(const mxArray* pa);
MX_API mxClassID mxGetClassID(const mxArray* pa);
MX_API const char* mxGetClassName(const mxArray* pa);
MX_API bool mxIsComplex(const mxArray* pa);
MX_API bool mxIsSingle(const mxArray* pa);
MX_API bool mxIsDouble(const mxArray* pa);
MX_API bool mxIsChar(const mxArray* pa);
MX_API bool mxIsNumeric(const mxArray* pa);
MX_API bool mxIsEmpty(const mxArray* pa);
/* Copies a char array into buf as a NUL-terminated string; 0 on success, 1 when pa is not
 * a char array or buf is too small (buf then holds as much as fits). */
MX_API int mxGetString(const mxArray* pa, char* buf, mwSize buflen);

#ifdef __cplusplus
}
#endif

#endif
