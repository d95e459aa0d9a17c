// Output that appears whole or not at all: files and folders replaced only on commit,
// nothing left behind by a failure or by SIGINT/SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/failure.hpp"
#include "common/output_file.hpp"
#include "common/pending_paths.hpp"
#include "scratch_folder.hpp"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Names in a folder, hidden ones included.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class Output : public ::testing::Test {
 protected:
  testsupport::ScratchFolder scratch_{"toolkit-test"};
  const fs::path dir = scratch_.path();
};

const std::vector<std::string> kOwned = {"a.csv", "b.json", "plot.png"};

TEST_F(Output, FileReplacesItsTargetOnlyOnCommit) {
  put(dir / "out.csv", "old");
  {
    toolkit::OutputFile f(dir / "out.csv");
    std::fputs("new", f.stream());
    EXPECT_EQ(slurp(dir / "out.csv"), "old");
    EXPECT_EQ(names(dir).size(), 2u);  // the target and one hidden temporary file
    f.commit();
  }
  EXPECT_EQ(slurp(dir / "out.csv"), "new");
  {
    toolkit::OutputFile f(dir / "out.csv");
    std::fputs("lost", f.stream());
  }
  EXPECT_EQ(slurp(dir / "out.csv"), "new");
  EXPECT_EQ(names(dir), (std::set<std::string>{"out.csv"}));
}

TEST_F(Output, FolderAppearsWholeWhereThereWasNone) {
  const fs::path target = dir / "deeper" / "run";
  {
    toolkit::OutputFolder out(target, kOwned);
    put(out.file("a.csv"), "1");
    EXPECT_FALSE(fs::exists(target));
    out.commit();
  }
  EXPECT_EQ(names(target), (std::set<std::string>{"a.csv"}));
  EXPECT_EQ(names(dir / "deeper"), (std::set<std::string>{"run"}));
}

TEST_F(Output, CommitIntoAnEarlierRunsFolderKeepsOnlyThisRunsFilesAndTheUsersOwn) {
  fs::create_directory(dir / "run");
  put(dir / "run" / "a.csv", "old a");
  put(dir / "run" / "plot.png", "old plot");  // this run makes no plot
  put(dir / "run" / "notes.txt", "the user's");
  {
    toolkit::OutputFolder out(dir / "run", kOwned);
    put(out.file("a.csv"), "new a");
    put(out.file("b.json"), "new b");
    out.commit();
  }
  EXPECT_EQ(names(dir / "run"), (std::set<std::string>{"a.csv", "b.json", "notes.txt"}));
  EXPECT_EQ(slurp(dir / "run" / "a.csv"), "new a");
  EXPECT_EQ(slurp(dir / "run" / "notes.txt"), "the user's");
  EXPECT_EQ(names(dir), (std::set<std::string>{"run"}));
}

TEST_F(Output, UncommittedFolderLeavesTheOldOneAndNoDebris) {
  fs::create_directory(dir / "run");
  put(dir / "run" / "a.csv", "old a");
  {
    toolkit::OutputFolder out(dir / "run", kOwned);
    put(out.file("a.csv"), "half");
    put(out.file("b.json"), "half");
  }
  {
    toolkit::OutputFolder fresh(dir / "new" / "run", kOwned);
    put(fresh.file("a.csv"), "half");
  }
  EXPECT_EQ(names(dir), (std::set<std::string>{"run"}));  // nor the parents it made
  EXPECT_EQ(names(dir / "run"), (std::set<std::string>{"a.csv"}));
  EXPECT_EQ(slurp(dir / "run" / "a.csv"), "old a");
}

TEST_F(Output, FolderOverAFileIsBadInput) {
  put(dir / "run", "a file");
  try {
    toolkit::OutputFolder out(dir / "run", kOwned);
    FAIL() << "accepted a file as the output folder";
  } catch (const toolkit::Failure& f) {
    EXPECT_EQ(f.status(), toolkit::kExitBadInput);
    EXPECT_EQ(std::string(f.what()), (dir / "run").string() + " exists and is not a folder");
  }
}

// A child process half-way through writing is ended by `sig`; returns how it ended.
template <class Write>
int interrupted(int sig, Write write) {
  const pid_t pid = fork();
  if (pid == 0) {
    toolkit::installInterruptCleanup();
    write();
    raise(sig);
    _exit(0);  // not reached: the signal ends the child once the handler has cleaned up
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(Output, AnInterruptRemovesTemporaryFilesAndStagingFoldersThenEndsTheProcess) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const int status = interrupted(sig, [&] {
      toolkit::OutputFile f(dir / "out.csv");
      std::fputs("partial", f.stream());
      std::fflush(f.stream());
      toolkit::OutputFolder out(dir / "run", kOwned);
      put(out.file("a.csv"), "partial");
      put(out.file("plot.png"), "partial");
      raise(sig);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(names(dir).empty()) << *names(dir).begin();
  }
}

TEST_F(Output, PathsNoLongerPendingSurviveAnInterrupt) {
  const int status = interrupted(SIGTERM, [&] {
    toolkit::OutputFile f(dir / "out.csv");
    std::fputs("whole", f.stream());
    f.commit();
    toolkit::OutputFolder out(dir / "run", kOwned);
    put(out.file("a.csv"), "whole");
    out.commit();
    raise(SIGTERM);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(names(dir), (std::set<std::string>{"out.csv", "run"}));
  EXPECT_EQ(slurp(dir / "run" / "a.csv"), "whole");
}

}  // namespace
