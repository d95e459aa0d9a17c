// The array library. An array is one allocation: a header followed by its real part and,
// for a complex array, its imaginary part, so that data pointers stay valid and aligned
// for the life of the array.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "matrix.h"

struct mxArray_tag {
  mxClassID classId;
  mxComplexity complexity;
  size_t m;
  size_t n;
  size_t count;  // m * n
  size_t elementSize;
  // NULL for an empty array, so that the data accessors, called by blocks at every
  // sample, are a single load.
  unsigned char* real;
  unsigned char* imag;
};

namespace {

size_t elementSizeOf(mxClassID c) {
  switch (c) {
    case mxCHAR_CLASS: return 1;
    case mxDOUBLE_CLASS: return 8;
    case mxSINGLE_CLASS: return 4;
    case mxINT8_CLASS:
    case mxUINT8_CLASS: return 1;
    case mxINT16_CLASS:
    case mxUINT16_CLASS: return 2;
    case mxINT32_CLASS:
    case mxUINT32_CLASS: return 4;
    case mxINT64_CLASS:
    case mxUINT64_CLASS: return 8;
    default: return 0;
  }
}

constexpr size_t kAlign = 16;

size_t roundUp(size_t x) { return (x + kAlign - 1) / kAlign * kAlign; }

mxArray* create(size_t m, size_t n, mxClassID c, mxComplexity cx) {
  const size_t es = elementSizeOf(c);
  if (es == 0) return nullptr;
  if (n != 0 && m > std::numeric_limits<size_t>::max() / n) return nullptr;
  const size_t count = m * n;
  if (count > (std::numeric_limits<size_t>::max() / 4) / es) return nullptr;
  const size_t part = roundUp(count * es);
  const size_t parts = cx == mxCOMPLEX ? 2 : 1;
  const size_t header = roundUp(sizeof(mxArray_tag));
  void* block = std::calloc(1, header + parts * part + (c == mxCHAR_CLASS ? kAlign : 0));
  if (!block) return nullptr;
  auto* a = new (block) mxArray_tag{};
  a->classId = c;
  a->complexity = cx;
  a->m = m;
  a->n = n;
  a->count = count;
  a->elementSize = es;
  a->real = count != 0 ? static_cast<unsigned char*>(block) + header : nullptr;
  a->imag = (count != 0 && cx == mxCOMPLEX) ? a->real + part : nullptr;
  return a;
}

}  // namespace

extern "C" {

mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity flag) {
  if (classid == mxCHAR_CLASS || classid == mxUNKNOWN_CLASS) return nullptr;
  return create(m, n, classid, flag);
}

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag) {
  return create(m, n, mxDOUBLE_CLASS, flag);
}

mxArray* mxCreateDoubleScalar(double value) {
  mxArray* a = create(1, 1, mxDOUBLE_CLASS, mxREAL);
  if (a) std::memcpy(a->real, &value, sizeof value);
  return a;
}

mxArray* mxCreateString(const char* str) {
  const size_t len = str ? std::strlen(str) : 0;
  mxArray* a = create(1, len, mxCHAR_CLASS, mxREAL);
  if (a && len) std::memcpy(a->real, str, len);
  return a;
}

void mxDestroyArray(mxArray* pa) {
  if (!pa) return;
  pa->~mxArray_tag();
  std::free(pa);
}

void* mxGetData(const mxArray* pa) { return pa ? pa->real : nullptr; }
void* mxGetImagData(const mxArray* pa) { return pa ? pa->imag : nullptr; }
size_t mxGetNumberOfElements(const mxArray* pa) { return pa ? pa->count : 0; }
size_t mxGetM(const mxArray* pa) { return pa ? pa->m : 0; }
size_t mxGetN(const mxArray* pa) { return pa ? pa->n : 0; }
size_t mxGetElementSize(const mxArray* pa) { return pa ? pa->elementSize : 0; }
mxClassID mxGetClassID(const mxArray* pa) { return pa ? pa->classId : mxUNKNOWN_CLASS; }

const char* mxGetClassName(const mxArray* pa) {
  switch (mxGetClassID(pa)) {
    case mxCHAR_CLASS: return "char";
    case mxDOUBLE_CLASS: return "double";
    case mxSINGLE_CLASS: return "single";
    case mxINT8_CLASS: return "int8";
    case mxUINT8_CLASS: return "uint8";
    case mxINT16_CLASS: return "int16";
    case mxUINT16_CLASS: return "uint16";
    case mxINT32_CLASS: return "int32";
    case mxUINT32_CLASS: return "uint32";
    case mxINT64_CLASS: return "int64";
    case mxUINT64_CLASS: return "uint64";
    default: return "unknown";
  }
}

bool mxIsComplex(const mxArray* pa) { return pa && pa->complexity == mxCOMPLEX; }
bool mxIsSingle(const mxArray* pa) { return mxGetClassID(pa) == mxSINGLE_CLASS; }
bool mxIsDouble(const mxArray* pa) { return mxGetClassID(pa) == mxDOUBLE_CLASS; }
bool mxIsChar(const mxArray* pa) { return mxGetClassID(pa) == mxCHAR_CLASS; }
bool mxIsNumeric(const mxArray* pa) {
  const mxClassID c = mxGetClassID(pa);
  return c != mxUNKNOWN_CLASS && c != mxCHAR_CLASS;
}
bool mxIsEmpty(const mxArray* pa) { return mxGetNumberOfElements(pa) == 0; }

int mxGetString(const mxArray* pa, char* buf, mwSize buflen) {
  if (!buf || buflen == 0) return 1;
  buf[0] = '\0';
  if (!mxIsChar(pa)) return 1;
  const size_t len = pa->count;
  const size_t copy = len < buflen - 1 ? len : buflen - 1;
  if (copy) std::memcpy(buf, pa->real, copy);
  buf[copy] = '\0';
  return copy == len ? 0 : 1;
}

}  // extern "C"
