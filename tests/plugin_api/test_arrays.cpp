// The array library and the MEX error path, as the host and the glue use them.
#include <gtest/gtest.h>

#include <cstring>

#include "mex_host.h"
#include "simhost.hpp"

namespace {

TEST(Arrays, NumericMatricesHaveTheirClassSizeAndZeroedData) {
  struct Case {
    mxClassID cls;
    size_t elementSize;
    const char* name;
  };
  for (const Case& c : {Case{mxSINGLE_CLASS, 4, "single"}, Case{mxDOUBLE_CLASS, 8, "double"},
                        Case{mxUINT64_CLASS, 8, "uint64"}, Case{mxINT8_CLASS, 1, "int8"}}) {
    simhost::Array a(mxCreateNumericMatrix(2, 3, c.cls, mxREAL));
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(mxGetNumberOfElements(a.get()), 6u);
    EXPECT_EQ(mxGetM(a.get()), 2u);
    EXPECT_EQ(mxGetN(a.get()), 3u);
    EXPECT_EQ(mxGetElementSize(a.get()), c.elementSize);
    EXPECT_STREQ(mxGetClassName(a.get()), c.name);
    EXPECT_FALSE(mxIsComplex(a.get()));
    const auto* bytes = static_cast<const unsigned char*>(mxGetData(a.get()));
    for (size_t i = 0; i < 6 * c.elementSize; ++i) ASSERT_EQ(bytes[i], 0) << c.name;
  }
  EXPECT_EQ(mxCreateNumericMatrix(1, 1, mxCHAR_CLASS, mxREAL), nullptr);
  EXPECT_EQ(mxCreateNumericMatrix(SIZE_MAX, 2, mxDOUBLE_CLASS, mxREAL), nullptr);
}

TEST(Arrays, EmptyAndComplexArrays) {
  simhost::Array empty(mxCreateNumericMatrix(1, 0, mxSINGLE_CLASS, mxREAL));
  EXPECT_TRUE(mxIsEmpty(empty.get()));
  EXPECT_EQ(mxGetData(empty.get()), nullptr);
  simhost::Array z(mxCreateNumericMatrix(1, 4, mxSINGLE_CLASS, mxCOMPLEX));
  EXPECT_TRUE(mxIsComplex(z.get()));
  EXPECT_EQ(static_cast<char*>(mxGetImagData(z.get())) - static_cast<char*>(mxGetData(z.get())), 16);
}

TEST(Arrays, StringsCopyOutWholeOrReportTruncation) {
  simhost::Array s(mxCreateString("chipgen_boc"));
  char buf[32];
  EXPECT_EQ(mxGetString(s.get(), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "chipgen_boc");
  char small[5];
  EXPECT_EQ(mxGetString(s.get(), small, sizeof small), 1);
  EXPECT_STREQ(small, "chip");
  simhost::Array num(mxCreateDoubleScalar(1.0));
  EXPECT_EQ(mxGetString(num.get(), buf, sizeof buf), 1);
}

TEST(Arrays, ParameterHelpersKeepValuesBitForBit) {
  const float values[] = {1.0f, -0.0f, 3.5e-38f};
  simhost::Array a = simhost::makeSingle(values);
  ASSERT_TRUE(mxIsSingle(a.get()));
  EXPECT_EQ(std::memcmp(mxGetData(a.get()), values, sizeof values), 0);
  simhost::Array d = simhost::makeDouble(0.1);
  EXPECT_EQ(*static_cast<double*>(mxGetData(d.get())), 0.1);
}

void raisesNested(int, mxArray*[], int, const mxArray*[]) {
  char inner[64];
  auto raiser = [](int, mxArray*[], int, const mxArray*[]) { mexErrMsgIdAndTxt("t:inner", "inner %d", 1); };
  EXPECT_EQ(mexHostCall(raiser, 0, nullptr, 0, nullptr, inner, sizeof inner), 1);
  EXPECT_STREQ(inner, "inner 1");
  mexErrMsgTxt("outer");
}

TEST(Mex, AnErrorEndsOnlyItsOwnRequest) {
  char err[64];
  EXPECT_EQ(mexHostCall(raisesNested, 0, nullptr, 0, nullptr, err, sizeof err), 1);
  EXPECT_STREQ(err, "outer");
  auto quiet = [](int, mxArray*[], int, const mxArray*[]) {};
  EXPECT_EQ(mexHostCall(quiet, 0, nullptr, 0, nullptr, err, sizeof err), 0);
}

}  // namespace
