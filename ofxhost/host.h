// A small OpenFX host of our own, for the tests and `zelvane info --ofx`: it loads a plug-in binary
// FILE (dlopen / LoadLibrary), answers its suite requests, plays every action of the image-effect
// API the effect handles, and counts what it hands out and gets back (suites, images, memory), so
// that "nothing leaked" is one comparison. Faults can be injected: a suite the host lacks, a fetch it
// refuses, an image it cannot give, memory it cannot allocate.
//
// The host's geometry: pixel coordinates are canonical ones times the render scale, x over the pixel
// aspect ratio; an image's pixels are RGBA rows from its bounds' (x1, y1), each `row_bytes` apart
// (negative when the rows lie top-down in memory).
//
// One Host serves one binary's plug-in; its instances may render on several threads at once (every
// render's records are its own). Faults, parameters and clips must not change while a render runs.
// Hosts over the same Binary share what the plug-in keeps from setHost and the load action, as the
// binary is loaded once: the last Host made is the one it fetches suites from (the suites are the same
// for all), and unloading one Host unloads the plug-in for every other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/ofx_api.h"
#include "ofxhost/property_set.h"

namespace ofxhost {

// ---- The binary ---------------------------------------------------------------------------------
// The binary inside a bundle folder, for the platform this host runs on:
// BUNDLE/Contents/Linux-x86-64/NAME.ofx or BUNDLE/Contents/Win64/NAME.ofx, NAME being the bundle's
// name without ".ofx.bundle".
std::string BinaryInBundle(const std::string& bundle);

class Binary {
 public:
  // Null with a message in *error when the file does not load or lacks OfxGetNumberOfPlugins or
  // OfxGetPlugin.
  static std::shared_ptr<Binary> Load(const std::string& path, std::string* error);
  ~Binary();
  Binary(const Binary&) = delete;
  Binary& operator=(const Binary&) = delete;

  int PluginCount() const { return count_; }
  OfxPlugin* Plugin(int nth) const { return get_(nth); }
  const std::string& path() const { return path_; }

 private:
  Binary() = default;
  std::string path_;
  void* library_ = nullptr;
  int count_ = 0;
  OfxGetPluginFn get_ = nullptr;
};

// ---- Images -------------------------------------------------------------------------------------
enum class Depth { k8, k16, kFloat };
const char* DepthName(Depth d);  // kOfxBitDepthByte, ...
size_t PixelBytes(Depth d);      // of an RGBA pixel

struct Image {
  Image(Depth depth, OfxRectI bounds, int row_padding = 0);
  Depth depth;
  OfxRectI bounds;
  int row_bytes;
  std::vector<uint8_t> pixels;  // rows from bounds.y1 up
  std::string premultiplication = kOfxImageUnPreMultiplied;
  uint8_t* Row(int y) { return pixels.data() + static_cast<size_t>(y - bounds.y1) * static_cast<size_t>(row_bytes); }
  const uint8_t* Row(int y) const {
    return pixels.data() + static_cast<size_t>(y - bounds.y1) * static_cast<size_t>(row_bytes);
  }
  template <typename Px>
  Px& At(int x, int y) {
    return reinterpret_cast<Px*>(Row(y))[x - bounds.x1];
  }
};

// A clip's images: the image at `time` for the region asked (the plug-in's canonical region times the
// render's scale: pixel coordinates), or null when the host has none there. Called from any render
// thread.
using ImageSource = std::function<std::shared_ptr<const Image>(double time, const OfxRectD& region)>;

struct SourceClip {
  double frame_rate = 24.0;
  OfxRangeD frame_range{0.0, 1e9};
  Depth depth = Depth::k8;
  std::string components = kOfxImageComponentRGBA;  // the clip's own; its images are RGBA whatever it is
  std::string premultiplication = kOfxImageUnPreMultiplied;
  double pixel_aspect = 1.0;                  // of the clip and its images (and the output's)
  bool negative_row_bytes = false;            // images handed out with their rows top-down in memory
  OfxRectD region_of_definition{0, 0, 0, 0};  // at every time, unless region_at is set
  std::function<OfxRectD(double time)> region_at;
  ImageSource images;
  OfxRectD RegionAt(double time) const { return region_at ? region_at(time) : region_of_definition; }
};

struct InstanceSetup {
  SourceClip source;
  double frame_rate = 24.0;  // the effect's (the project's and the output clip's)
};

// ---- Counting and faults ------------------------------------------------------------------------
struct Counters {
  int64_t suites_fetched = 0;
  int64_t suites_refused = 0;  // asked for but missing (a fault)
  int64_t images_fetched = 0;  // handles handed out by clipGetImage
  int64_t images_released = 0;
  int64_t images_held_most = 0;  // the most handles out at one time
  int64_t memory_allocated = 0;
  int64_t memory_freed = 0;
  bool Balanced() const { return images_fetched == images_released && memory_allocated == memory_freed; }
};

struct Faults {
  std::set<std::string> missing_suites;
  // Source fetches at these times fail with this status (kOfxStatErrMemory, ...).
  std::map<double, OfxStatus> refused_fetches;
  // Source fetches at these times answer no image (kOfxStatFailed, the API's "nothing there").
  std::set<double> missing_images;
  bool memory_fails = false;
  // abort() answers 1 once this many images have been handed out (the host gives the render up).
  int64_t abort_after_images = -1;
};

// ---- The host -----------------------------------------------------------------------------------
struct Effect;  // a descriptor or an instance (host.cpp)

class Instance;

class Host {
 public:
  // The plug-in `nth` of the binary; setHost is called at once.
  Host(std::shared_ptr<Binary> binary, int nth = 0);
  ~Host();  // unloads the plug-in when it was loaded
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  OfxPlugin& plugin() const { return *plugin_; }
  PropertySet& host_properties();

  // The actions before any instance, in the host's order. Describe makes the plug-in's descriptor;
  // DescribeInContext a descriptor per context.
  OfxStatus Load();
  OfxStatus Describe();
  OfxStatus DescribeInContext(const std::string& context);
  OfxStatus Unload();

  const PropertySet& descriptor() const;
  // The context descriptor's clips and parameters (after DescribeInContext): names and properties.
  std::vector<std::string> ClipNames(const std::string& context) const;
  const PropertySet* ClipDescriptor(const std::string& context, const std::string& clip) const;
  std::vector<std::string> ParamNames(const std::string& context) const;
  const PropertySet* ParamDescriptor(const std::string& context, const std::string& param) const;

  // A new instance in `context` over `setup`'s source clip (kOfxActionCreateInstance run; *status its code).
  std::unique_ptr<Instance> CreateInstance(const std::string& context, InstanceSetup setup, OfxStatus* status);

  void SetFaults(Faults faults);
  Counters counters() const;

  struct Impl;

 private:
  std::shared_ptr<Binary> binary_;
  OfxPlugin* plugin_;
  std::unique_ptr<Impl> impl_;
};

class Instance {
 public:
  ~Instance();  // kOfxActionDestroyInstance
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // An integer parameter's value at every time, or by time (animated).
  void SetParam(const std::string& name, int value);
  void SetParam(const std::string& name, std::function<int(double time)> value);
  int ParamAt(const std::string& name, double time) const;

  PropertySet& properties();
  PropertySet& clip_properties(const std::string& clip);

  // The actions on the instance. Each returns the plug-in's status; results are filled when it is
  // kOfxStatOK.
  OfxStatus FramesNeeded(double time, std::vector<OfxRangeD>* ranges);
  OfxStatus RegionOfDefinition(double time, OfxPointD scale, OfxRectD* rod);
  OfxStatus RegionsOfInterest(double time, OfxPointD scale, const OfxRectD& region, OfxRectD* source_roi);
  // Runs the clip preferences action and applies what it asks (depth, components, premultiplication)
  // to the clips; `out` receives its out-arguments.
  OfxStatus ClipPreferences(PropertySet* out);
  OfxStatus IsIdentity(double time, const OfxRectI& window, OfxPointD scale, std::string* clip, double* clip_time);
  OfxStatus BeginSequenceRender(double first, double last);
  OfxStatus EndSequenceRender(double first, double last);
  // Renders `window` of *output (which lends its pixels as the output clip's image; its bounds must
  // hold the window) at `time`.
  OfxStatus Render(double time, const OfxRectI& window, OfxPointD scale, Image* output);
  // Any other action on the instance, as a host may send one the plug-in does not handle.
  OfxStatus Action(const char* action, PropertySet* in, PropertySet* out) { return Call(action, in, out); }

 private:
  friend class Host;
  Instance(Host::Impl* host, std::unique_ptr<Effect> effect);
  OfxStatus Call(const char* action, PropertySet* in, PropertySet* out);
  Host::Impl* host_;
  std::unique_ptr<Effect> effect_;
};

}  // namespace ofxhost
