// Frames of a started model: n steps at once, block after block where the graph allows.
#include <algorithm>
#include <cstring>

#include "model.hpp"

namespace simhost {

void Model::reserveFrames(int capacity) {
  if (!started_) throw Error("the model has not been started");
  if (capacity < 1) throw Error("a frame holds at least one step, not " + std::to_string(capacity));
  const std::size_t room = static_cast<std::size_t>(capacity);
  std::vector<int> position(static_cast<std::size_t>(size()), -1);
  for (std::size_t k = 0; k < order_.size(); ++k) position[static_cast<std::size_t>(order_[k])] = static_cast<int>(k);

  frameBlocks_.assign(order_.size(), FrameBlock{});
  for (std::size_t k = 0; k < order_.size(); ++k) {
    FrameBlock& f = frameBlocks_[k];
    f.block = blocks_[static_cast<std::size_t>(order_[k])].get();
    f.inputs.assign(static_cast<std::size_t>(f.block->numInputs()), nullptr);
    for (int p = 0; p < f.block->numOutputs(); ++p) {
      f.outputStorage.emplace_back(std::max<std::size_t>(f.block->outputSampleBytes(p) * room, 1));
      f.outputs.push_back(f.outputStorage.back().data());
    }
  }
  frameFeeds_.clear();
  inFrames_ = true;
  for (std::size_t k = 0; k < order_.size(); ++k) {
    const int b = order_[k];
    FrameBlock& f = frameBlocks_[k];
    for (int i = 0; i < f.block->numInputs(); ++i) {
      const Source& s = sources_[static_cast<std::size_t>(b)][static_cast<std::size_t>(i)];
      if (s.kind == Source::Output) {
        const int from = position[static_cast<std::size_t>(s.output.block)];
        // A signal from this block or a later one carries the value of the step before.
        if (from >= static_cast<int>(k)) inFrames_ = false;
        f.inputs[static_cast<std::size_t>(i)] = frameBlocks_[static_cast<std::size_t>(from)].outputs[static_cast<std::size_t>(s.output.port)];
        continue;
      }
      FrameFeed feed;
      feed.block = b;
      feed.input = i;
      feed.position = static_cast<int>(k);
      feed.source = s.external;
      feed.sampleBytes = f.block->inputSampleBytes(i);
      feed.held.resize(feed.sampleBytes * room);
      frameFeeds_.push_back(std::move(feed));
    }
  }
  frameCapacity_ = capacity;
}

void Model::feedFrames(int block, int input, const void* samples) {
  for (FrameFeed& f : frameFeeds_) {
    if (f.block == block && f.input == input) {
      f.fed = samples;
      return;
    }
  }
  if (frameCapacity_ == 0) throw Error("the model has no room for frames: reserveFrames first");
  throw Error((block >= 0 && block < size() ? describe(block) : "block " + std::to_string(block)) + " input " +
              std::to_string(input) + " is not an external input");
}

const void* Model::frameSignal(PortRef ref) const {
  for (const FrameBlock& f : frameBlocks_) {
    if (f.block != blocks_.at(static_cast<std::size_t>(ref.block)).get()) continue;
    if (ref.port < 0 || ref.port >= f.block->numOutputs()) break;
    return f.outputs[static_cast<std::size_t>(ref.port)];
  }
  throw Error("no frame buffer for block " + std::to_string(ref.block) + " output " + std::to_string(ref.port));
}

void Model::runFrame(int n) {
  if (n < 1 || n > frameCapacity_) {
    throw Error("a frame of " + std::to_string(n) + " steps does not fit the room for " +
                std::to_string(frameCapacity_));
  }
  for (FrameFeed& f : frameFeeds_) {
    const void* from = f.fed;
    if (!from) {
      // The one value, repeated through the frame.
      for (int k = 0; k < n; ++k) std::memcpy(f.held.data() + f.sampleBytes * static_cast<std::size_t>(k), f.source.data, f.sampleBytes);
      from = f.held.data();
    }
    frameBlocks_[static_cast<std::size_t>(f.position)].inputs[static_cast<std::size_t>(f.input)] = from;
  }
  if (inFrames_) {
    runFrameByBlocks(n);
  } else {
    runFrameBySteps(n);
  }
}

// When a block fails at hit d, the blocks after it still run their first d hits, so that
// the d steps before the failure are complete, as step() would have left them; the error
// reported is the one step() would have met first.
void Model::runFrameByBlocks(int n) {
  for (std::size_t k = 0; k < frameBlocks_.size(); ++k) {
    try {
      frameBlocks_[k].block->frame(n, frameBlocks_[k].inputs.data(), frameBlocks_[k].outputs.data());
    } catch (const Error& e) {
      Error first = e;
      int done = frameBlocks_[k].block->framesDone();
      for (std::size_t later = k + 1; later < frameBlocks_.size() && done > 0; ++later) {
        FrameBlock& f = frameBlocks_[later];
        try {
          f.block->frame(done, f.inputs.data(), f.outputs.data());
        } catch (const Error& again) {
          first = again;
          done = f.block->framesDone();
        }
      }
      const std::uint64_t failedAt = stepsDone_ + static_cast<std::uint64_t>(done);
      stepsDone_ = failedAt;
      failAtStep(failedAt, first);
    }
  }
  stepsDone_ += static_cast<std::uint64_t>(n);
}

// Each external input is pointed at its step of the frame, then back at its own buffer.
void Model::runFrameBySteps(int n) {
  struct Reconnect {
    Model& m;
    ~Reconnect() {
      for (const FrameFeed& f : m.frameFeeds_) m.blocks_[static_cast<std::size_t>(f.block)]->connectInput(f.input, f.source.data);
    }
  } reconnect{*this};
  for (int k = 0; k < n; ++k) {
    const std::size_t at = static_cast<std::size_t>(k);
    for (const FrameFeed& f : frameFeeds_) {
      const void* base = frameBlocks_[static_cast<std::size_t>(f.position)].inputs[static_cast<std::size_t>(f.input)];
      blocks_[static_cast<std::size_t>(f.block)]->connectInput(f.input, static_cast<const std::byte*>(base) + f.sampleBytes * at);
    }
    step();
    for (FrameBlock& f : frameBlocks_) {
      for (int p = 0; p < f.block->numOutputs(); ++p) {
        const std::size_t bytes = f.block->outputSampleBytes(p);
        std::memcpy(static_cast<std::byte*>(f.outputs[static_cast<std::size_t>(p)]) + bytes * at, f.block->outputSignal(p), bytes);
      }
    }
  }
}

}  // namespace simhost
