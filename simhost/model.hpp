// A model: block instances and the signals between them, settled and run as one
// single-rate system.
//
// Building a model: add() each instance (its mdlInitializeSizes runs there), connect()
// every input, either to an output of another block of the same step or to a buffer the
// caller owns and rewrites before each step. start() then settles everything that
// depends on the connections and readies the run:
//
//   1. every input is connected, by a source of its data type and complexity;
//   2. the execution order: a block comes after every block that feeds one of its
//      direct-feedthrough inputs; a cycle through such inputs is refused;
//   3. frame data offered to the blocks that take it;
//   4. widths: a dynamically sized input takes its source's width, a dynamically sized
//      output may take the width of a fixed input it feeds, each through the block's own
//      width callback where it has one; disagreeing or unsettled widths are refused;
//   5. mdlSetWorkWidths, then sample times: every fixed-rate block must declare the same
//      period, inheriting blocks take it;
//   6. buffers, connections and mdlInitializeConditions.
//
// step() is the per-sample path: mdlOutputs of every block in order, then mdlUpdate of the
// blocks that have one. It allocates nothing and looks nothing up by name.
//
// runFrame(n) runs n steps at once. Where every signal goes from a block to one later in
// the order, each block runs its n hits in one frame before the next block starts; a graph
// with a signal back to an earlier block (a feedback loop through an input without direct
// feedthrough, such as a unit delay's) runs the same n steps one by one. Either way the
// results are those of n calls of step(), and the port buffers are left as step() leaves
// them.
//
// Every failure is a simhost::Error whose message names the blocks and ports at fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simhost.hpp"

namespace simhost {

// An output port of a block of the model.
struct PortRef {
  int block = -1;
  int port = -1;
};

// A signal whose storage belongs to the caller: `width` contiguous elements of
// `dataType`, real, alive as long as the model runs. The caller writes each step's value
// before step(); the model only reads it.
struct ExternalSignal {
  const void* data = nullptr;
  int width = 1;
  int dataType = SS_SINGLE;
};

class Model {
 public:
  Model();
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Takes the instance, runs its mdlInitializeSizes and returns its index. Instance names
  // must be unique within the model.
  int add(std::unique_ptr<Block> block);

  int size() const { return static_cast<int>(blocks_.size()); }
  Block& block(int i) { return *blocks_.at(i); }
  const Block& block(int i) const { return *blocks_.at(i); }
  // Index of the instance of that name, or -1.
  int find(std::string_view name) const;

  // Feeds input `input` of block `block`. Each input takes exactly one source.
  void connect(int block, int input, PortRef source);
  void connect(int block, int input, const ExternalSignal& source);

  // Settles and readies the model as described above. `basePeriod` is the period of a
  // model whose blocks all inherit theirs; where a block fixes the rate, it must agree.
  // A model whose start failed cannot be started again.
  void start(std::optional<double> basePeriod = std::nullopt);
  bool started() const { return started_; }

  // After start(): the sample period, the execution order (block indices) and the
  // buffer of an output port (its width and data type are block(b).output(p)).
  double period() const { return period_; }
  const std::vector<int>& order() const { return order_; }
  const void* signal(PortRef ref) const;

  // One sample hit. An error status set by a block ends the step with an Error naming
  // the step and the block.
  void step() {
    try {
      for (Block* b : outputOrder_) b->outputs();
      for (Block* b : updateOrder_) b->update();
    } catch (const Error& e) {
      failStep(e);
    }
    ++stepsDone_;
  }
  std::uint64_t stepsDone() const { return stepsDone_; }

  // ---- frames (after start()) ----
  // Room for frames of up to `capacity` steps; may be called again to change it, which
  // drops what was fed with feedFrames.
  void reserveFrames(int capacity);
  int frameCapacity() const { return frameCapacity_; }
  // Whether runFrame runs the blocks frame by frame (true) or step by step.
  bool runsInFrames() const { return inFrames_; }
  // External input `input` of `block` reads the n steps of a frame from `samples`, step
  // after step, each of the signal's width; the caller owns them and fills them before
  // each runFrame. An external input not fed so holds its one value through the frame.
  void feedFrames(int block, int input, const void* samples);
  // n steps, 1 <= n <= frameCapacity(). An error a block reports ends the frame with an
  // Error naming the step and the block; the steps before it are complete in the frame
  // buffers, and stepsDone() counts them.
  void runFrame(int n);
  // The n steps of an output port from the last runFrame(n), step after step.
  const void* frameSignal(PortRef ref) const;

  // mdlTerminate of every block, in execution order; also done by the destructor.
  void terminate();

 private:
  struct Source {
    enum Kind { None, Output, External } kind = None;
    PortRef output;
    ExternalSignal external;
  };

  [[noreturn]] void failStep(const Error& e) const { failAtStep(stepsDone_, e); }
  [[noreturn]] void failAtStep(std::uint64_t step, const Error& e) const;
  // A block's frame buffers: where each input reads and each output writes its n steps.
  struct FrameBlock {
    Block* block = nullptr;
    std::vector<const void*> inputs;
    std::vector<void*> outputs;
    std::vector<std::vector<std::byte>> outputStorage;
  };
  // An external input in a frame: the caller's samples, or its one value held.
  struct FrameFeed {
    int block = -1;
    int input = -1;
    int position = -1;  // of the block in the execution order
    ExternalSignal source;
    std::size_t sampleBytes = 0;
    const void* fed = nullptr;
    std::vector<std::byte> held;
  };
  void runFrameByBlocks(int n);
  void runFrameBySteps(int n);
  std::string describe(int block) const;
  std::string describeInput(int block, int port) const;
  std::string describeOutput(PortRef ref) const;
  Source& sourceOf(int block, int input);

  void checkSources() const;
  void computeOrder();
  void offerFrameData();
  void propagateWidths();
  void settleSampleTime(std::optional<double> basePeriod);
  void checkUnsettledPorts() const;

  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<std::vector<Source>> sources_;  // per block, per input
  std::vector<int> order_;
  std::vector<Block*> outputOrder_;
  std::vector<Block*> updateOrder_;
  double period_ = 0.0;
  std::uint64_t stepsDone_ = 0;
  std::vector<FrameBlock> frameBlocks_;  // in execution order
  std::vector<FrameFeed> frameFeeds_;    // one per external input
  int frameCapacity_ = 0;
  bool inFrames_ = false;
  bool frozen_ = false;  // start() was called: the graph takes no more changes
  bool started_ = false;
};

}  // namespace simhost
