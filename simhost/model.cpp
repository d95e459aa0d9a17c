#include "model.hpp"

#include <charconv>
#include <cmath>
#include <queue>

namespace simhost {

namespace {

const char* typeName(int dataType) {
  switch (dataType) {
    case SS_DOUBLE: return "double";
    case SS_SINGLE: return "single";
    default: return "an unsupported data type";
  }
}

// A period in a message, in the shortest text that reads back as the same double, so
// that two periods that differ in their last bit never read alike.
std::string periodText(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

}  // namespace


Model::Model() = default;
Model::~Model() = default;

std::string Model::describe(int block) const {
  return blocks_[block]->name() + " (" + blocks_[block]->sfunction() + ")";
}

std::string Model::describeInput(int block, int port) const {
  return describe(block) + " input " + std::to_string(port);
}

std::string Model::describeOutput(PortRef ref) const {
  return describe(ref.block) + " output " + std::to_string(ref.port);
}

int Model::add(std::unique_ptr<Block> block) {
  if (!block) throw Error("no block given");
  if (frozen_) throw Error(block->name() + ": the model has already been started");
  if (find(block->name()) >= 0) throw Error("two blocks are named '" + block->name() + "'");
  block->initializeSizes();
  sources_.emplace_back(static_cast<std::size_t>(std::max(block->numInputs(), 0)));
  blocks_.push_back(std::move(block));
  return size() - 1;
}

int Model::find(std::string_view name) const {
  for (int i = 0; i < size(); ++i)
    if (blocks_[i]->name() == name) return i;
  return -1;
}

Model::Source& Model::sourceOf(int block, int input) {
  if (block < 0 || block >= size()) throw Error("no block " + std::to_string(block) + " in the model");
  if (frozen_) throw Error(describe(block) + ": the model has already been started");
  const int n = blocks_[block]->numInputs();
  if (input < 0 || input >= n) {
    throw Error(describe(block) + " has no input " + std::to_string(input) + " (it has " +
                std::to_string(n) + ")");
  }
  Source& s = sources_[block][input];
  if (s.kind != Source::None) throw Error(describeInput(block, input) + " is connected twice");
  return s;
}

void Model::connect(int block, int input, PortRef source) {
  Source& s = sourceOf(block, input);
  if (source.block < 0 || source.block >= size()) {
    throw Error(describeInput(block, input) + ": no block " + std::to_string(source.block) + " to feed it");
  }
  const int n = blocks_[source.block]->numOutputs();
  if (source.port < 0 || source.port >= n) {
    throw Error(describeInput(block, input) + ": " + describe(source.block) + " has no output " +
                std::to_string(source.port) + " (it has " + std::to_string(n) + ")");
  }
  const PortInfo in = blocks_[block]->input(input);
  const PortInfo out = blocks_[source.block]->output(source.port);
  if (in.dataType != out.dataType) {
    throw Error(describeInput(block, input) + " takes " + typeName(in.dataType) + ", its source " +
                describeOutput(source) + " gives " + typeName(out.dataType));
  }
  if (in.complex != out.complex) {
    throw Error(describeInput(block, input) + " takes a " + (in.complex ? "complex" : "real") +
                " signal, its source " + describeOutput(source) + " gives a " +
                (out.complex ? "complex" : "real") + " one");
  }
  s.kind = Source::Output;
  s.output = source;
}

void Model::connect(int block, int input, const ExternalSignal& source) {
  Source& s = sourceOf(block, input);
  const PortInfo in = blocks_[block]->input(input);
  if (!source.data) throw Error(describeInput(block, input) + ": the external signal has no buffer");
  if (source.width < 1) {
    throw Error(describeInput(block, input) + ": an external signal of width " +
                std::to_string(source.width));
  }
  if (in.dataType != source.dataType) {
    throw Error(describeInput(block, input) + " takes " + typeName(in.dataType) +
                ", the external signal is " + typeName(source.dataType));
  }
  if (in.complex) throw Error(describeInput(block, input) + " takes a complex signal, the external signal is real");
  s.kind = Source::External;
  s.external = source;
}

const void* Model::signal(PortRef ref) const {
  if (!started_) throw Error("the model has not been started");
  if (ref.block < 0 || ref.block >= size()) throw Error("no block " + std::to_string(ref.block) + " in the model");
  if (ref.port < 0 || ref.port >= blocks_[ref.block]->numOutputs()) {
    throw Error(describe(ref.block) + " has no output " + std::to_string(ref.port));
  }
  return blocks_[ref.block]->outputSignal(ref.port);
}

void Model::failAtStep(std::uint64_t step, const Error& e) const {
  throw Error("step " + std::to_string(step) + ": " + e.what());
}

void Model::checkSources() const {
  for (int b = 0; b < size(); ++b)
    for (int i = 0; i < blocks_[b]->numInputs(); ++i)
      if (sources_[b][i].kind == Source::None) throw Error(describeInput(b, i) + " is not connected");
}

// Kahn's algorithm over the direct-feedthrough edges; among the blocks that are ready the
// one added first runs first, so that a model without constraints runs in its own order.
void Model::computeOrder() {
  const int n = size();
  std::vector<std::vector<int>> feeds(n), fedBy(n);
  std::vector<int> pending(n, 0);
  for (int b = 0; b < n; ++b) {
    for (int i = 0; i < blocks_[b]->numInputs(); ++i) {
      const Source& s = sources_[b][i];
      if (s.kind != Source::Output || !blocks_[b]->input(i).directFeedthrough) continue;
      feeds[s.output.block].push_back(b);
      fedBy[b].push_back(s.output.block);
      ++pending[b];
    }
  }
  std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
  for (int b = 0; b < n; ++b)
    if (pending[b] == 0) ready.push(b);
  order_.clear();
  while (!ready.empty()) {
    const int b = ready.top();
    ready.pop();
    order_.push_back(b);
    for (int next : feeds[b])
      if (--pending[next] == 0) ready.push(next);
  }
  if (static_cast<int>(order_.size()) == n) return;

  // Every block left over waits for another one left over; walking back along those
  // edges must close a loop, which is what the message shows.
  int start = 0;
  while (pending[start] == 0) ++start;
  std::vector<int> seenAt(n, -1);
  std::vector<int> path;
  int v = start;
  while (seenAt[v] < 0) {
    seenAt[v] = static_cast<int>(path.size());
    path.push_back(v);
    for (int u : fedBy[v]) {
      if (pending[u] > 0) {
        v = u;
        break;
      }
    }
  }
  std::vector<int> cycle(path.begin() + seenAt[v], path.end());
  std::string msg = "cycle through direct-feedthrough inputs: ";
  // The walk went against the signal flow; the message follows it.
  for (auto it = cycle.rbegin(); it != cycle.rend(); ++it) msg += describe(*it) + " -> ";
  msg += describe(cycle.back());
  msg += " (each needs the other's output of the same step)";
  throw Error(msg);
}

// The signals of this host are sample-based unless a block's output says otherwise.
void Model::offerFrameData() {
  for (int b = 0; b < size(); ++b) {
    Block& blk = *blocks_[b];
    if (!blk.has(SS_HAS_SET_INPUT_PORT_FRAME_DATA)) continue;
    for (int i = 0; i < blk.numInputs(); ++i) {
      if (blk.input(i).frame != FRAME_INHERITED) continue;
      int frame = FRAME_NO;
      const Source& s = sources_[b][i];
      if (s.kind == Source::Output) {
        const int given = blocks_[s.output.block]->output(s.output.port).frame;
        if (given != FRAME_INHERITED) frame = given;
      }
      blk.setInputPortFrameData(i, frame);
    }
  }
}

// Each round settles at least one port or fails, so the loop ends. Blocks are visited in
// execution order, which settles a chain in one round.
void Model::propagateWidths() {
  bool progress = true;
  while (progress) {
    progress = false;
    for (int b : order_) {
      Block& dst = *blocks_[b];
      for (int i = 0; i < dst.numInputs(); ++i) {
        const Source& s = sources_[b][i];
        const int dw = dst.input(i).width;
        const int sw = s.kind == Source::External ? s.external.width
                                                  : blocks_[s.output.block]->output(s.output.port).width;
        const std::string from = s.kind == Source::External ? std::string("the external signal")
                                                            : describeOutput(s.output);
        if (sw >= 0 && dw < 0) {
          dst.offerInputWidth(i, sw);
          const int got = dst.input(i).width;
          if (got != sw) {
            throw Error(describeInput(b, i) + ": offered width " + std::to_string(sw) + " of " + from +
                        ", the block set " + std::to_string(got));
          }
          progress = true;
        } else if (sw < 0 && dw >= 0 && s.kind == Source::Output) {
          Block& src = *blocks_[s.output.block];
          src.offerOutputWidth(s.output.port, dw);
          const int got = src.output(s.output.port).width;
          if (got != dw) {
            throw Error(describeOutput(s.output) + ": offered width " + std::to_string(dw) + " of " +
                        describeInput(b, i) + ", the block set " + std::to_string(got));
          }
          progress = true;
        } else if (sw >= 0 && dw >= 0 && sw != dw) {
          throw Error("width mismatch: " + describeInput(b, i) + " has width " + std::to_string(dw) +
                      ", its source " + from + " has width " + std::to_string(sw));
        }
      }
    }
  }
}

void Model::checkUnsettledPorts() const {
  for (int b = 0; b < size(); ++b) {
    const Block& blk = *blocks_[b];
    for (int i = 0; i < blk.numInputs(); ++i) {
      const int w = blk.input(i).width;
      if (w < 0) {
        throw Error(describeInput(b, i) + ": width not settled (still " + std::to_string(w) +
                    "; nothing connected fixes it)");
      }
      if (w == 0) throw Error(describeInput(b, i) + " has width 0: there is nothing to read");
    }
    for (int p = 0; p < blk.numOutputs(); ++p) {
      const int w = blk.output(p).width;
      if (w < 0) {
        throw Error(describeOutput({b, p}) + ": width not settled (still " + std::to_string(w) +
                    "; nothing connected fixes it)");
      }
    }
  }
}

void Model::settleSampleTime(std::optional<double> basePeriod) {
  struct Rate {
    int block;
    double period;
  };
  std::vector<Rate> fixed;
  for (int b : order_) {
    Block& blk = *blocks_[b];
    blk.initializeSampleTimes();
    for (int k = 0; k < blk.numSampleTimes(); ++k) {
      const double period = blk.samplePeriod(k);
      const double offset = blk.sampleOffset(k);
      if (period == INHERITED_SAMPLE_TIME) continue;
      if (!(period > 0.0) || !std::isfinite(period)) {
        throw Error(describe(b) + ": sample period " + periodText(period) +
                    " is neither a positive discrete period nor -1 (inherited)");
      }
      if (offset != 0.0) {
        throw Error(describe(b) + ": sample offset " + periodText(offset) +
                    "; this host runs every block at offset 0");
      }
      fixed.push_back({b, period});
    }
  }
  if (fixed.empty()) {
    if (!basePeriod) {
      throw Error("every block inherits its sample time: the model must give a base period");
    }
    if (!(*basePeriod > 0.0) || !std::isfinite(*basePeriod)) {
      throw Error("base period " + periodText(*basePeriod) + " is not a positive period");
    }
    period_ = *basePeriod;
    return;
  }
  std::vector<Rate> distinct;
  for (const Rate& r : fixed) {
    bool known = false;
    for (const Rate& d : distinct) known = known || d.period == r.period;
    if (!known) distinct.push_back(r);
  }
  if (distinct.size() > 1) {
    std::string msg = "sample periods disagree:";
    for (std::size_t k = 0; k < distinct.size(); ++k) {
      msg += (k ? ", " : " ") + describe(distinct[k].block) + " " + periodText(distinct[k].period) + " s";
    }
    throw Error(msg);
  }
  if (basePeriod && *basePeriod != distinct[0].period) {
    throw Error("base period " + periodText(*basePeriod) + " s disagrees with the period " +
                periodText(distinct[0].period) + " s of " + describe(distinct[0].block));
  }
  period_ = distinct[0].period;
}

void Model::start(std::optional<double> basePeriod) {
  if (frozen_) throw Error("the model has already been started");
  frozen_ = true;
  checkSources();
  computeOrder();
  offerFrameData();
  propagateWidths();
  checkUnsettledPorts();
  for (int b : order_)
    if (blocks_[b]->has(SS_HAS_SET_WORK_WIDTHS)) blocks_[b]->setWorkWidths();
  settleSampleTime(basePeriod);

  for (int b : order_) blocks_[b]->allocate();
  for (int b = 0; b < size(); ++b) {
    for (int i = 0; i < blocks_[b]->numInputs(); ++i) {
      const Source& s = sources_[b][i];
      blocks_[b]->connectInput(i, s.kind == Source::External ? s.external.data
                                                             : blocks_[s.output.block]->outputSignal(s.output.port));
    }
    blocks_[b]->checkConnected();
  }
  for (int b : order_) blocks_[b]->initializeConditions();

  outputOrder_.clear();
  updateOrder_.clear();
  for (int b : order_) {
    outputOrder_.push_back(blocks_[b].get());
    if (blocks_[b]->has(SS_HAS_UPDATE)) updateOrder_.push_back(blocks_[b].get());
  }
  stepsDone_ = 0;
  started_ = true;
}

void Model::terminate() {
  // Before the order is known (a start that failed early) every block goes in its own order.
  std::vector<int> which = order_;
  if (which.size() != blocks_.size()) {
    which.clear();
    for (int b = 0; b < size(); ++b) which.push_back(b);
  }
  std::optional<Error> first;
  for (int b : which) {
    try {
      blocks_[b]->terminate();
    } catch (const Error& e) {
      if (!first) first = e;
    }
  }
  if (first) throw *first;
}

}  // namespace simhost
