// The MEX library. An error raised by a plug-in unwinds to the host's request with
// longjmp, as the platform's error call never returns. The glue and block code it jumps
// over are plain C (no destructors), so nothing is skipped that needed to run.
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mex_host.h"

namespace {

struct Request {
  std::jmp_buf jump;
  char message[1024];
  Request* outer;
};

thread_local Request* current = nullptr;

[[noreturn]] void raise(const char* text) {
  Request* r = current;
  if (!r) {
    // No host request is in progress: there is nobody to hand the error to.
    std::fprintf(stderr, "mex: error outside a host request: %s\n", text);
    std::abort();
  }
  std::snprintf(r->message, sizeof r->message, "%s", text);
  std::longjmp(r->jump, 1);
}

}  // namespace

extern "C" {

void mexErrMsgTxt(const char* msg) { raise(msg ? msg : "(no message)"); }

void mexErrMsgIdAndTxt(const char* id, const char* fmt, ...) {
  (void)id;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  raise(text);
}

void mexWarnMsgTxt(const char* msg) { std::fprintf(stderr, "Warning: %s\n", msg ? msg : ""); }

int mexPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vprintf(fmt, ap);
  va_end(ap);
  return n;
}

int mexHostGuard(void (*fn)(void* ctx), void* ctx, char* errbuf, size_t errlen) {
  // volatile: read after a longjmp back into this frame.
  Request* volatile request = static_cast<Request*>(std::calloc(1, sizeof(Request)));
  if (!request) {
    if (errbuf && errlen) std::snprintf(errbuf, errlen, "mex: out of memory");
    return 1;
  }
  request->outer = current;
  current = request;
  int failed = 0;
  if (setjmp(request->jump) == 0) {
    fn(ctx);
  } else {
    failed = 1;
    if (errbuf && errlen) std::snprintf(errbuf, errlen, "%s", request->message);
  }
  current = request->outer;
  std::free(request);
  return failed;
}

namespace {
struct EntryCall {
  MexFunctionEntry entry;
  int nlhs;
  mxArray** plhs;
  int nrhs;
  const mxArray** prhs;
};
void runEntry(void* ctx) {
  auto* c = static_cast<EntryCall*>(ctx);
  c->entry(c->nlhs, c->plhs, c->nrhs, c->prhs);
}
}  // namespace

int mexHostCall(MexFunctionEntry entry, int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[],
                char* errbuf, size_t errlen) {
  EntryCall call{entry, nlhs, plhs, nrhs, prhs};
  return mexHostGuard(runEntry, &call, errbuf, errlen);
}

}  // extern "C"
