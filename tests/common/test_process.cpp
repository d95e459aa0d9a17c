// Worker processes and the byte streams to them: exit statuses and signals reported, a
// running child stopped quietly, frames whole or refused, CSV write errors caught.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/csv.hpp"
#include "common/failure.hpp"
#include "common/process.hpp"
#include "common/wire.hpp"

namespace {

using toolkit::ChildProcess;

int runShell(const std::string& script) {
  ChildProcess child("/bin/sh", {"-c", script}, {}, "the test shell");
  return child.wait();
}

TEST(ChildProcess, GivesTheExitStatusAndReportsADeathBySignal) {
  EXPECT_EQ(runShell("exit 0"), 0);
  EXPECT_EQ(runShell("exit 3"), 3);
  try {
    runShell("kill -9 $$");
    FAIL() << "a child killed by a signal went unreported";
  } catch (const toolkit::Failure& f) {
    EXPECT_EQ(f.status(), toolkit::kExitRunFailed);
    EXPECT_STREQ(f.what(), "the test shell ended on signal 9");
  }
}

TEST(ChildProcess, MissingProgramIsARunFailure) {
  try {
    ChildProcess child("/nonexistent/worker", {}, {}, "the worker");
    FAIL();
  } catch (const toolkit::Failure& f) {
    EXPECT_EQ(f.status(), toolkit::kExitRunFailed);
    EXPECT_EQ(std::string(f.what()), "cannot start the worker /nonexistent/worker: No such file or directory");
  }
}

TEST(ChildProcess, PipesCarryBothWays) {
  ChildProcess child("/bin/cat", {}, {true, true, 1 << 16}, "cat");
  const std::string text = "through the child\n";
  ASSERT_TRUE(child.send(text.data(), text.size()));
  child.closeStdin();
  std::string back(text.size(), '\0');
  EXPECT_EQ(toolkit::wire::readFully(child.stdoutFd(), back.data(), back.size()), text.size());
  EXPECT_EQ(back, text);
  EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcess, SendingToAChildThatHasEndedFailsWithoutSigpipe) {
  ChildProcess child("/bin/sh", {"-c", "exit 0"}, {true, false}, "sh");
  std::vector<char> block(1 << 20, 'x');
  EXPECT_FALSE(child.send(block.data(), block.size()));
  EXPECT_EQ(child.wait(), 0);
}

// Writers on several threads at once, each to a pipe whose reader has gone (the channel
// workers and the gnuplots of a run of several satellites): every write fails, none ends
// the process, and SIGPIPE is left as it was, neither ignored nor pending.
TEST(ChildProcess, PipesWhoseReadersHaveGoneFailOnEveryThreadWithoutSigpipe) {
  std::vector<std::thread> writers;
  std::atomic<int> refused{0};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        close(fds[0]);
        const char byte = 'x';
        if (!toolkit::sendToPipe(fds[1], &byte, 1)) ++refused;
        close(fds[1]);
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(refused.load(), 8 * 200);
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(ChildProcess, DroppingARunningChildStopsItAndDoesNotThrow) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW({ ChildProcess child("/bin/sleep", {"30"}, {true, true}, "sleep"); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A frame written to a pipe and read back, or cut short.
std::optional<std::vector<std::uint8_t>> throughPipe(const std::vector<std::uint8_t>& bytes, std::size_t maxBytes) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_TRUE(toolkit::wire::writeFully(fds[1], bytes.data(), bytes.size()));
  close(fds[1]);
  auto got = toolkit::wire::readFrame(fds[0], {'T', 'E', 'S', 'T'}, maxBytes);
  close(fds[0]);
  return got;
}

TEST(Wire, FramesReadBackWholeOrNotAtAll) {
  std::vector<std::uint8_t> payload;
  toolkit::wire::Writer w{payload};
  w.put<double>(-0.5);
  w.putString("plug-ins");
  w.put<std::uint64_t>(1ull << 40);
  const auto frame = toolkit::wire::frame({'T', 'E', 'S', 'T'}, payload);

  const auto back = throughPipe(frame, 1024);
  ASSERT_TRUE(back);
  toolkit::wire::Reader r{*back};
  EXPECT_EQ(r.get<double>(), -0.5);
  EXPECT_EQ(r.getString(), "plug-ins");
  EXPECT_EQ(r.get<std::uint64_t>(), 1ull << 40);
  EXPECT_TRUE(r.whole());
  EXPECT_EQ(r.get<std::uint8_t>(), 0);  // past the end
  EXPECT_FALSE(r.ok);

  EXPECT_FALSE(throughPipe(frame, payload.size() - 1)) << "longer than allowed";
  EXPECT_FALSE(throughPipe({frame.begin(), frame.end() - 1}, 1024)) << "cut short";
  auto other = frame;
  other[0] = 'X';
  EXPECT_FALSE(throughPipe(other, 1024)) << "other magic";
}

TEST(Wire, AStringLongerThanItsPayloadIsRefused) {
  std::vector<std::uint8_t> payload;
  toolkit::wire::Writer w{payload};
  w.put<std::uint32_t>(100);
  payload.push_back('x');
  toolkit::wire::Reader r{payload};
  EXPECT_EQ(r.getString(), "");
  EXPECT_FALSE(r.ok);
}

TEST(Csv, WritesExactShortestTextAndReportsAFullDisk) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* mem = open_memstream(&text, &size);
  {
    toolkit::CsvWriter csv(mem, "mem");
    csv.header({"step", "x", "y"});
    csv.add(std::uint64_t{18446744073709551615u});
    csv.add(0.1f);
    csv.add(0.1);
    csv.endRow();
    csv.add(std::uint64_t{0});
    csv.add(-0.0f);
    csv.add(1e-320);
    csv.endRow();
    csv.finish();
  }
  std::fclose(mem);
  EXPECT_EQ(std::string(text, size), "step,x,y\n18446744073709551615,0.1,0.1\n0,-0,1e-320\n");
  std::free(text);

  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  toolkit::CsvWriter csv(full, "out.csv");
  try {
    csv.header({"x"});
    for (int i = 0; i < 10000; ++i) {
      csv.add(1.0 / 3.0);
      csv.endRow();
    }
    csv.finish();
    FAIL() << "no error from /dev/full";
  } catch (const toolkit::Failure& f) {
    EXPECT_EQ(f.status(), toolkit::kExitRunFailed);
    EXPECT_EQ(std::string(f.what()), "out.csv: cannot write: No space left on device");
  }
  std::fclose(full);
}

}  // namespace
