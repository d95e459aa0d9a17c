// The simulation host: loads plug-in files and drives block instances through the order a
// model runner uses. One loaded plug-in serves any number of instances.
//
// Per-sample calls (Block::outputs, Block::update) and frames (Block::frame) go straight to
// the block's registered callbacks: they allocate nothing, format nothing and look nothing
// up by name. Every other call may throw simhost::Error with a message naming the instance
// and the plug-in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "matrix.h"
#include "simstruc.h"

namespace simhost {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Word size of this process, and so of every plug-in it can load: 32 or 64.
constexpr int kBuildBits = static_cast<int>(sizeof(void*) * 8);

// ".mexw32" or ".mexw64".
std::string_view pluginExtension(int bits = kBuildBits);

// An S-function name is a plain identifier: [A-Za-z_][A-Za-z0-9_]*.
bool isValidSFunctionName(std::string_view name);

// ---- arrays -------------------------------------------------------------------------
struct ArrayDeleter {
  void operator()(mxArray* a) const noexcept { mxDestroyArray(a); }
};
using Array = std::unique_ptr<mxArray, ArrayDeleter>;

Array makeSingle(std::span<const float> values);  // 1-by-n single
Array makeSingle(float value);                    // 1-by-1 single
Array makeDouble(std::span<const double> values); // 1-by-n double
Array makeDouble(double value);

// ---- block types ---------------------------------------------------------------------
// What an instance runs: a loaded plug-in file, or a block built into the host. Either one
// registers its callbacks on the instance's SimStruct, so that a Block drives both alike.
class BlockType {
 public:
  virtual ~BlockType() = default;
  virtual const std::string& name() const = 0;
  // Fills S->methods. Throws Error when the type refuses the instance.
  virtual void registerInstance(SimStruct* S) const = 0;
};

// Array of a text parameter (a char row).
Array makeText(std::string_view text);

// ---- plug-ins -----------------------------------------------------------------------
class Plugin : public BlockType {
 public:
  // Loads <dir>/<name><extension>. Throws Error for a name that is not an identifier, a
  // missing file, a file that is not a loadable plug-in, and a missing entry point.
  static std::shared_ptr<Plugin> load(const std::filesystem::path& dir, std::string_view name);
  ~Plugin() override;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& name() const override { return name_; }
  const std::filesystem::path& file() const { return file_; }
  // Fills S->methods through the plug-in's entry. Throws Error with the plug-in's own
  // message when it refuses (another interface version, a foreign name).
  void registerInstance(SimStruct* S) const override;

 private:
  Plugin() = default;
  std::string name_;
  std::filesystem::path file_;
  void* handle_ = nullptr;
  void* entry_ = nullptr;
};

// Loads each plug-in of a directory once and hands the same file to every instance.
class PluginCache {
 public:
  explicit PluginCache(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::shared_ptr<Plugin> get(std::string_view name);
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::shared_ptr<Plugin>, std::less<>> loaded_;
};

// ---- one block instance ---------------------------------------------------------------
struct PortInfo {
  int width = 0;
  int dataType = SS_DOUBLE;  // SS_DOUBLE or SS_SINGLE
  bool complex = false;
  bool directFeedthrough = false;  // inputs only
  bool contiguous = false;         // inputs only
  int frame = FRAME_INHERITED;     // FRAME_INHERITED, FRAME_NO, FRAME_YES
};

// The sizes a block declares besides its ports.
struct Declarations {
  int contStates = 0;
  int discStates = 0;
  int rwork = 0;
  int iwork = 0;
  int pwork = 0;
  int modes = 0;
  int nonsampledZCs = 0;
  uint32_t options = 0;
};

// Bytes of one element of a port of that data type.
std::size_t dataTypeSize(int dataType);

// One input of a block wired by hand: the caller's buffer, and the width it holds where the
// port is dynamically sized (negative: keep the declared width).
struct InputWiring {
  int port = 0;
  const void* signal = nullptr;
  int width = -1;
};

class Block {
 public:
  // The instance takes ownership of its parameters; they live as long as it does.
  Block(std::shared_ptr<const BlockType> type, std::string instanceName, std::vector<Array> params);
  ~Block();  // calls mdlTerminate if the instance was started and not yet terminated
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  const std::string& name() const { return name_; }
  const std::string& sfunction() const { return type_->name(); }
  const BlockType& type() const { return *type_; }

  // mdlInitializeSizes. Throws Error "<sfunction>: expected E parameters, got G" on a
  // count mismatch and "<sfunction>: <message>" for an error status the block sets.
  void initializeSizes();

  // What the block declared.
  int expectedParams() const;
  int numInputs() const;
  int numOutputs() const;
  PortInfo input(int port) const;
  PortInfo output(int port) const;
  bool has(uint32_t ssHasBit) const;  // SS_HAS_* of simstruc.h
  Declarations declarations() const;

  // Propagation; each calls the block's own callback and throws Error on an error status.
  void setInputPortWidth(int port, int width);
  void setOutputPortWidth(int port, int width);
  // A width offered by the signal at a dynamically sized port: the block's own callback
  // decides where it has one, otherwise the port takes it.
  void offerInputWidth(int port, int width);
  void offerOutputWidth(int port, int width);
  void setInputPortFrameData(int port, int frame);
  void setWorkWidths();

  // mdlInitializeSampleTimes, then the declared sample times.
  void initializeSampleTimes();
  int numSampleTimes() const;
  double samplePeriod(int i = 0) const;
  double sampleOffset(int i = 0) const;

  // Allocates RWork, IWork, PWork, modes and the output buffers as declared. Throws Error
  // for a port whose width is not settled (still dynamically sized or negative).
  void allocate();

  // Points input `port` at a contiguous buffer owned by the caller; it must hold the
  // port's width of elements of its data type for as long as the block runs.
  void connectInput(int port, const void* signal);
  // Throws Error when a port that reads data has no buffer connected.
  void checkConnected() const;

  void* outputSignal(int port) const { return S_->outputPorts[port].signal; }
  template <class T>
  const T* output(int port) const { return static_cast<const T*>(outputSignal(port)); }
  double* rwork() const { return S_->rwork; }
  std::size_t rworkCount() const { return rwork_.size(); }

  void initializeConditions();  // only where the block has mdlInitializeConditions

  // The whole start-up of a block that is wired by hand rather than in a Model, in the
  // order a model gives it: mdlInitializeSizes (unless it has run), sample-based frame
  // data offered to every input, the widths given, mdlSetWorkWidths, sample times,
  // buffers, the inputs connected and checked, mdlInitializeConditions.
  void start(std::initializer_list<InputWiring> inputs);

  // One sample hit. Throw Error only when the block sets an error status.
  // A block that declares exception-free code is called directly; any other through the
  // MEX error guard, so that an error it raises ends the run instead of the process.
  void outputs() {
    if (guarded_) return guardedHit(false);
    S_->methods.mdlOutputs(S_.get(), 0);
    if (S_->errorSet) raiseStatus();
  }
  void update() {
    if (!hasUpdate_) return;
    if (guarded_) return guardedHit(true);
    S_->methods.mdlUpdate(S_.get(), 0);
    if (S_->errorSet) raiseStatus();
  }

  // n consecutive sample hits, each exactly outputs() then update(). inputs[p] and
  // outputs[p] (one per port) point at n samples of that port, one after another, each of
  // the port's width; the port buffers are left as n single hits would leave them, holding
  // the last sample's outputs. A block that offers frames runs them in one call; any other
  // is driven hit by hit on the same buffers. Throws Error when the block sets an error
  // status; framesDone() then tells how many hits of the frame completed.
  void frame(int n, const void* const* inputs, void* const* outputs);
  int framesDone() const { return framesDone_; }
  bool offersFrames() const { return frameMethod_ != nullptr; }
  // Bytes of one sample of a port, after allocate().
  std::size_t inputSampleBytes(int port) const { return inputBytes_[static_cast<std::size_t>(port)]; }
  std::size_t outputSampleBytes(int port) const { return outputBytes_[static_cast<std::size_t>(port)]; }

  void terminate();

 private:
  friend struct BlockInternals;
  void frameByHits(int n, const void* const* inputs, void* const* outputs);
  void keepLastOutputs(int n, void* const* outputs);
  [[noreturn]] void raiseStatus();
  void checkStatus();
  // Runs one callback under the MEX error guard, then checks the error status.
  template <class F>
  void invoke(const char* callback, F&& f);
  void guardedHit(bool update);

  std::shared_ptr<const BlockType> type_;
  std::string name_;
  std::vector<Array> params_;
  std::vector<const mxArray*> paramPtrs_;
  std::unique_ptr<SimStruct> S_;
  std::vector<double> rwork_;
  std::vector<int_T> iwork_;
  std::vector<void*> pwork_;
  std::vector<int_T> modes_;
  std::vector<std::unique_ptr<std::byte[]>> outputs_;
  std::vector<std::size_t> inputBytes_;
  std::vector<std::size_t> outputBytes_;
  void (*frameMethod_)(SimStruct*, SsFrame*) = nullptr;
  int framesDone_ = 0;
  bool hasUpdate_ = false;
  bool guarded_ = true;
  bool started_ = false;
  bool terminated_ = false;
};

}  // namespace simhost
