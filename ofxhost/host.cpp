#include "ofxhost/host.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "loader/shared_library.h"

namespace ofxhost {

// ---- Binary -------------------------------------------------------------------------------------
namespace {

#if defined(_WIN32)
constexpr const char* kArchFolder = "Win64";
#else
constexpr const char* kArchFolder = "Linux-x86-64";
#endif

}  // namespace

std::string BinaryInBundle(const std::string& bundle) {
  std::string dir = bundle;
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  std::string name = dir.substr(dir.find_last_of("/\\") == std::string::npos ? 0 : dir.find_last_of("/\\") + 1);
  const std::string suffix = ".ofx.bundle";
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return dir + "/Contents/" + kArchFolder + "/" + name + ".ofx";
}

std::shared_ptr<Binary> Binary::Load(const std::string& path, std::string* error) {
  std::shared_ptr<Binary> binary(new Binary());
  binary->path_ = path;
  std::string why;
  binary->library_ = loader::OpenLibrary(path, &why);
  if (binary->library_ == nullptr) {
    if (error != nullptr) *error = path + ": " + why;
    return nullptr;
  }
  auto count = loader::FindFunction<OfxGetNumberOfPluginsFn>(binary->library_, "OfxGetNumberOfPlugins");
  binary->get_ = loader::FindFunction<OfxGetPluginFn>(binary->library_, "OfxGetPlugin");
  if (count == nullptr || binary->get_ == nullptr) {
    if (error != nullptr) *error = path + ": not an OFX binary (no OfxGetNumberOfPlugins or OfxGetPlugin)";
    return nullptr;  // the destructor closes the library
  }
  binary->count_ = count();
  return binary;
}

Binary::~Binary() {
  if (library_ != nullptr) loader::CloseLibrary(library_);
}

// ---- Images -------------------------------------------------------------------------------------
const char* DepthName(Depth d) {
  return d == Depth::k8 ? kOfxBitDepthByte : d == Depth::k16 ? kOfxBitDepthShort : kOfxBitDepthFloat;
}
size_t PixelBytes(Depth d) { return d == Depth::k8 ? 4 : d == Depth::k16 ? 8 : 16; }

Image::Image(Depth d, OfxRectI b, int row_padding) : depth(d), bounds(b) {
  const int w = b.x2 > b.x1 ? b.x2 - b.x1 : 0;
  const int h = b.y2 > b.y1 ? b.y2 - b.y1 : 0;
  row_bytes = static_cast<int>(static_cast<size_t>(w) * PixelBytes(d)) + row_padding;
  pixels.assign(static_cast<size_t>(row_bytes) * static_cast<size_t>(h), 0);
}

// ---- Objects behind the handles -----------------------------------------------------------------
struct Param {
  PropertySet props;
  std::function<int(double)> value;
};

struct ParamSet {
  PropertySet props;
  std::vector<std::string> order;
  std::map<std::string, std::unique_ptr<Param>> params;
};

struct Clip {
  std::string name;
  PropertySet props;
  Effect* owner = nullptr;
  SourceClip source;  // the source clip's setup (instances)
};

struct Effect {
  Host::Impl* host = nullptr;
  bool instance = false;
  PropertySet props;
  ParamSet params;
  std::vector<std::string> clip_order;
  std::map<std::string, std::unique_ptr<Clip>> clips;
};

struct ImageRecord {
  PropertySet props;
  std::shared_ptr<const Image> keep;  // a source image, alive while handed out
  std::vector<uint8_t> top_down;      // its rows from the top, for a negative row stride
};

struct Host::Impl {
  Host* self = nullptr;
  OfxPlugin* plugin = nullptr;
  PropertySet host_props;
  OfxHost ofx_host{};
  bool loaded = false;
  Effect descriptor;
  std::map<std::string, std::unique_ptr<Effect>> contexts;

  mutable std::mutex mutex;  // guards the registries below and the faults
  Faults faults;
  std::unordered_map<PropertySet*, std::unique_ptr<ImageRecord>> images;
  std::set<void*> memory;
  std::atomic<int64_t> images_held{0}, images_held_most{0};
  std::atomic<int64_t> suites_fetched{0}, suites_refused{0}, images_fetched{0}, images_released{0}, memory_allocated{0},
      memory_freed{0};
};

namespace {

// The host record of every live Host, for fetchSuite.
std::mutex g_hosts_mutex;
std::map<OfxPropertySetHandle, Host::Impl*> g_hosts;

// The output image and the render scale of the render running on this thread.
thread_local Image* t_output = nullptr;
thread_local OfxPointD t_scale{1.0, 1.0};

Effect* E(OfxImageEffectHandle h) { return reinterpret_cast<Effect*>(h); }
Clip* C(OfxImageClipHandle h) { return reinterpret_cast<Clip*>(h); }
ParamSet* PS(OfxParamSetHandle h) { return reinterpret_cast<ParamSet*>(h); }
Param* PA(OfxParamHandle h) { return reinterpret_cast<Param*>(h); }

OfxStatus HandOut(Host::Impl* host, const Clip& clip, const Image& image, std::shared_ptr<const Image> keep,
                  OfxPropertySetHandle* out) {
  auto record = std::make_unique<ImageRecord>();
  PropertySet& p = record->props;
  p.SetString(kOfxPropType, 0, kOfxTypeImage);
  const int rows = image.bounds.y2 > image.bounds.y1 ? image.bounds.y2 - image.bounds.y1 : 0;
  if (keep != nullptr && clip.source.negative_row_bytes && rows > 0) {
    // The same rows stored top-down: the data points at the bottom row, the last in memory.
    const size_t stride = static_cast<size_t>(image.row_bytes);
    record->top_down.resize(stride * static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      std::memcpy(record->top_down.data() + static_cast<size_t>(rows - 1 - r) * stride, image.Row(image.bounds.y1 + r),
                  stride);
    }
    p.SetPointer(kOfxImagePropData, 0, record->top_down.data() + static_cast<size_t>(rows - 1) * stride);
    p.SetInt(kOfxImagePropRowBytes, 0, -image.row_bytes);
  } else {
    p.SetPointer(kOfxImagePropData, 0, const_cast<uint8_t*>(image.pixels.data()));
    p.SetInt(kOfxImagePropRowBytes, 0, image.row_bytes);
  }
  p.SetInts(kOfxImagePropBounds, {image.bounds.x1, image.bounds.y1, image.bounds.x2, image.bounds.y2});
  p.SetInts(kOfxImagePropRegionOfDefinition, {image.bounds.x1, image.bounds.y1, image.bounds.x2, image.bounds.y2});
  p.SetString(kOfxImageEffectPropPixelDepth, 0, DepthName(image.depth));
  p.SetString(kOfxImageEffectPropComponents, 0, kOfxImageComponentRGBA);
  p.SetString(kOfxImageEffectPropPreMultiplication, 0,
              clip.props.String(kOfxImageEffectPropPreMultiplication, 0, image.premultiplication));
  p.SetDouble(kOfxImagePropPixelAspectRatio, 0, clip.props.Double(kOfxImagePropPixelAspectRatio, 0, 1.0));
  p.SetString(kOfxImagePropField, 0, kOfxImageFieldNone);
  record->keep = std::move(keep);
  PropertySet* handle = &record->props;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    host->images.emplace(handle, std::move(record));
  }
  ++host->images_fetched;
  const int64_t held = ++host->images_held;
  int64_t most = host->images_held_most.load();
  while (held > most && !host->images_held_most.compare_exchange_weak(most, held)) {
  }
  *out = handle->handle();
  return kOfxStatOK;
}

OfxStatus ClipGetImage(OfxImageClipHandle h, OfxTime time, const OfxRectD* region, OfxPropertySetHandle* out) {
  if (h == nullptr || out == nullptr) return kOfxStatErrBadHandle;
  *out = nullptr;
  Clip& clip = *C(h);
  Host::Impl* host = clip.owner->host;
  if (clip.name == kOfxImageEffectOutputClipName) {
    if (t_output == nullptr) return kOfxStatFailed;
    return HandOut(host, clip, *t_output, nullptr, out);
  }
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    auto refused = host->faults.refused_fetches.find(time);
    if (refused != host->faults.refused_fetches.end()) return refused->second;
    if (host->faults.missing_images.count(time) != 0) return kOfxStatFailed;
  }
  if (!clip.source.images) return kOfxStatFailed;
  // The region asked for is canonical; the source answers in pixels of the render's scale.
  const OfxRectD canonical = region != nullptr ? *region : clip.source.RegionAt(time);
  const double par = clip.source.pixel_aspect;
  const OfxRectD area{canonical.x1 * t_scale.x / par, canonical.y1 * t_scale.y, canonical.x2 * t_scale.x / par,
                      canonical.y2 * t_scale.y};
  std::shared_ptr<const Image> image = clip.source.images(time, area);
  if (image == nullptr) return kOfxStatFailed;
  const Image& ref = *image;
  return HandOut(host, clip, ref, std::move(image), out);
}

OfxStatus ClipReleaseImage(OfxPropertySetHandle h) {
  PropertySet* p = PropertySet::From(h);
  // Any live host may have handed it out.
  std::lock_guard<std::mutex> hosts(g_hosts_mutex);
  for (auto& entry : g_hosts) {
    Host::Impl* host = entry.second;
    std::unique_ptr<ImageRecord> record;
    {
      std::lock_guard<std::mutex> lock(host->mutex);
      auto it = host->images.find(p);
      if (it == host->images.end()) continue;
      record = std::move(it->second);
      host->images.erase(it);
    }
    ++host->images_released;
    --host->images_held;
    return kOfxStatOK;
  }
  return kOfxStatErrBadHandle;
}

const OfxImageEffectSuiteV1 kImageEffectSuite = {
    [](OfxImageEffectHandle e, OfxPropertySetHandle* props) {
      if (e == nullptr || props == nullptr) return kOfxStatErrBadHandle;
      *props = E(e)->props.handle();
      return kOfxStatOK;
    },
    [](OfxImageEffectHandle e, OfxParamSetHandle* params) {
      if (e == nullptr || params == nullptr) return kOfxStatErrBadHandle;
      *params = reinterpret_cast<OfxParamSetHandle>(&E(e)->params);
      return kOfxStatOK;
    },
    [](OfxImageEffectHandle e, const char* name, OfxPropertySetHandle* props) {
      if (e == nullptr || name == nullptr || E(e)->instance) return kOfxStatErrBadHandle;
      Effect& effect = *E(e);
      auto& slot = effect.clips[name];
      if (slot == nullptr) {
        slot = std::make_unique<Clip>();
        slot->name = name;
        slot->owner = &effect;
        slot->props.SetString(kOfxPropType, 0, kOfxTypeClip);
        slot->props.SetString(kOfxPropName, 0, name);
        effect.clip_order.push_back(name);
      }
      if (props != nullptr) *props = slot->props.handle();
      return kOfxStatOK;
    },
    [](OfxImageEffectHandle e, const char* name, OfxImageClipHandle* clip, OfxPropertySetHandle* props) {
      if (e == nullptr || name == nullptr || clip == nullptr) return kOfxStatErrBadHandle;
      auto it = E(e)->clips.find(name);
      if (it == E(e)->clips.end()) return kOfxStatErrUnknown;
      *clip = reinterpret_cast<OfxImageClipHandle>(it->second.get());
      if (props != nullptr) *props = it->second->props.handle();
      return kOfxStatOK;
    },
    [](OfxImageClipHandle c, OfxPropertySetHandle* props) {
      if (c == nullptr || props == nullptr) return kOfxStatErrBadHandle;
      *props = C(c)->props.handle();
      return kOfxStatOK;
    },
    ClipGetImage,
    ClipReleaseImage,
    [](OfxImageClipHandle c, OfxTime time, OfxRectD* bounds) {
      if (c == nullptr || bounds == nullptr) return kOfxStatErrBadHandle;
      *bounds = C(c)->source.RegionAt(time);
      return kOfxStatOK;
    },
    [](OfxImageEffectHandle e) {
      if (e == nullptr) return 0;
      Host::Impl* host = E(e)->host;
      std::lock_guard<std::mutex> lock(host->mutex);
      const int64_t after = host->faults.abort_after_images;
      return after >= 0 && host->images_fetched >= after ? 1 : 0;
    },
    [](OfxImageEffectHandle, size_t, OfxImageMemoryHandle*) { return kOfxStatErrUnsupported; },
    [](OfxImageMemoryHandle) { return kOfxStatErrUnsupported; },
    [](OfxImageMemoryHandle, void**) { return kOfxStatErrUnsupported; },
    [](OfxImageMemoryHandle) { return kOfxStatErrUnsupported; },
};

OfxStatus ParamValueAt(OfxParamHandle h, double time, va_list args) {
  if (h == nullptr) return kOfxStatErrBadHandle;
  Param& p = *PA(h);
  if (p.props.String(kOfxParamPropType) != kOfxParamTypeInteger) return kOfxStatErrUnsupported;
  int* out = va_arg(args, int*);
  if (out == nullptr) return kOfxStatErrBadHandle;
  *out = p.value ? p.value(time) : p.props.Int(kOfxParamPropDefault);
  return kOfxStatOK;
}

OfxStatus ParamGetValue(OfxParamHandle p, ...) {
  va_list args;
  va_start(args, p);
  const OfxStatus st = ParamValueAt(p, 0.0, args);
  va_end(args);
  return st;
}
OfxStatus ParamGetValueAtTime(OfxParamHandle p, OfxTime time, ...) {
  va_list args;
  va_start(args, time);
  const OfxStatus st = ParamValueAt(p, time, args);
  va_end(args);
  return st;
}
OfxStatus ParamGetDerivative(OfxParamHandle, OfxTime, ...) { return kOfxStatErrUnsupported; }
OfxStatus ParamGetIntegral(OfxParamHandle, OfxTime, OfxTime, ...) { return kOfxStatErrUnsupported; }
OfxStatus ParamSetValue(OfxParamHandle, ...) { return kOfxStatErrUnsupported; }
OfxStatus ParamSetValueAtTime(OfxParamHandle, OfxTime, ...) { return kOfxStatErrUnsupported; }

const OfxParameterSuiteV1 kParameterSuite = {
    [](OfxParamSetHandle s, const char* type, const char* name, OfxPropertySetHandle* props) {
      if (s == nullptr || type == nullptr || name == nullptr) return kOfxStatErrBadHandle;
      ParamSet& set = *PS(s);
      if (set.params.count(name) != 0) return kOfxStatErrExists;
      auto p = std::make_unique<Param>();
      p->props.SetString(kOfxPropType, 0, kOfxTypeParameter);
      p->props.SetString(kOfxPropName, 0, name);
      p->props.SetString(kOfxParamPropType, 0, type);
      if (props != nullptr) *props = p->props.handle();
      set.order.push_back(name);
      set.params.emplace(name, std::move(p));
      return kOfxStatOK;
    },
    [](OfxParamSetHandle s, const char* name, OfxParamHandle* param, OfxPropertySetHandle* props) {
      if (s == nullptr || name == nullptr || param == nullptr) return kOfxStatErrBadHandle;
      auto it = PS(s)->params.find(name);
      if (it == PS(s)->params.end()) return kOfxStatErrUnknown;
      *param = reinterpret_cast<OfxParamHandle>(it->second.get());
      if (props != nullptr) *props = it->second->props.handle();
      return kOfxStatOK;
    },
    [](OfxParamSetHandle s, OfxPropertySetHandle* props) {
      if (s == nullptr || props == nullptr) return kOfxStatErrBadHandle;
      *props = PS(s)->props.handle();
      return kOfxStatOK;
    },
    [](OfxParamHandle p, OfxPropertySetHandle* props) {
      if (p == nullptr || props == nullptr) return kOfxStatErrBadHandle;
      *props = PA(p)->props.handle();
      return kOfxStatOK;
    },
    ParamGetValue,
    ParamGetValueAtTime,
    ParamGetDerivative,
    ParamGetIntegral,
    ParamSetValue,
    ParamSetValueAtTime,
};

Host::Impl* HostOf(void* handle) {
  // The memory suite's handle is an instance (or null): find the host that owns it.
  std::lock_guard<std::mutex> hosts(g_hosts_mutex);
  if (handle != nullptr) return E(static_cast<OfxImageEffectHandle>(handle))->host;
  return g_hosts.empty() ? nullptr : g_hosts.begin()->second;
}

const OfxMemorySuiteV1 kMemorySuite = {
    [](void* handle, size_t bytes, void** data) {
      if (data == nullptr) return kOfxStatErrBadHandle;
      *data = nullptr;
      Host::Impl* host = HostOf(handle);
      if (host == nullptr) return kOfxStatErrBadHandle;
      {
        std::lock_guard<std::mutex> lock(host->mutex);
        if (host->faults.memory_fails) return kOfxStatErrMemory;
      }
      void* p = std::malloc(bytes == 0 ? 1 : bytes);
      if (p == nullptr) return kOfxStatErrMemory;
      {
        std::lock_guard<std::mutex> lock(host->mutex);
        host->memory.insert(p);
      }
      ++host->memory_allocated;
      *data = p;
      return kOfxStatOK;
    },
    [](void* data) {
      std::lock_guard<std::mutex> hosts(g_hosts_mutex);
      for (auto& entry : g_hosts) {
        Host::Impl* host = entry.second;
        std::lock_guard<std::mutex> lock(host->mutex);
        if (host->memory.erase(data) == 0) continue;
        std::free(data);
        ++host->memory_freed;
        return kOfxStatOK;
      }
      return kOfxStatErrBadHandle;
    },
};

const void* FetchSuite(OfxPropertySetHandle host_handle, const char* name, int version) {
  Host::Impl* host = nullptr;
  {
    std::lock_guard<std::mutex> hosts(g_hosts_mutex);
    auto it = g_hosts.find(host_handle);
    if (it == g_hosts.end() || name == nullptr) return nullptr;
    host = it->second;
  }
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    if (host->faults.missing_suites.count(name) != 0) {
      ++host->suites_refused;
      return nullptr;
    }
  }
  const void* suite = nullptr;
  if (version == 1) {
    if (std::strcmp(name, kOfxPropertySuite) == 0) suite = PropertySuite();
    if (std::strcmp(name, kOfxImageEffectSuite) == 0) suite = &kImageEffectSuite;
    if (std::strcmp(name, kOfxParameterSuite) == 0) suite = &kParameterSuite;
    if (std::strcmp(name, kOfxMemorySuite) == 0) suite = &kMemorySuite;
  }
  if (suite != nullptr) {
    ++host->suites_fetched;
  } else {
    ++host->suites_refused;
  }
  return suite;
}

OfxStatus CallPlugin(OfxPlugin* plugin, const char* action, const void* handle, PropertySet* in, PropertySet* out) {
  return plugin->mainEntry(action, handle, in != nullptr ? in->handle() : nullptr,
                           out != nullptr ? out->handle() : nullptr);
}

void CopyProps(const PropertySet& from, PropertySet* to) {
  for (const auto& entry : from.values()) {
    const PropertySet::Value& v = entry.second;
    switch (v.type) {
      case PropertySet::Type::kInt:
        to->SetInts(entry.first, v.ints);
        break;
      case PropertySet::Type::kDouble:
        to->SetDoubles(entry.first, v.doubles);
        break;
      case PropertySet::Type::kString:
        to->SetStrings(entry.first, v.strings);
        break;
      case PropertySet::Type::kPointer:
        for (size_t i = 0; i < v.pointers.size(); ++i) to->SetPointer(entry.first, static_cast<int>(i), v.pointers[i]);
        break;
    }
  }
}

}  // namespace

// ---- Host ---------------------------------------------------------------------------------------
Host::Host(std::shared_ptr<Binary> binary, int nth)
    : binary_(std::move(binary)), plugin_(binary_->Plugin(nth)), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->plugin = plugin_;
  PropertySet& h = impl_->host_props;
  h.SetString(kOfxPropType, 0, kOfxTypeImageEffectHost);
  h.SetString(kOfxPropName, 0, "org.example.zelvane.ofxhost");
  h.SetString(kOfxPropLabel, 0, "Zelvane test host");
  h.SetInts(kOfxPropAPIVersion, {1, 4});
  h.SetInt(kOfxImageEffectPropSupportsMultiResolution, 0, 1);
  h.SetInt(kOfxImageEffectPropSupportsTiles, 0, 1);
  h.SetInt(kOfxImageEffectPropTemporalClipAccess, 0, 1);
  h.SetInt(kOfxImageEffectPropSupportsMultipleClipDepths, 0, 0);
  h.SetStrings(kOfxImageEffectPropSupportedComponents, {kOfxImageComponentRGBA});
  h.SetStrings(kOfxImageEffectPropSupportedContexts, {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral});
  h.SetStrings(kOfxImageEffectPropSupportedPixelDepths, {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat});
  impl_->ofx_host.host = h.handle();
  impl_->ofx_host.fetchSuite = FetchSuite;
  impl_->descriptor.host = impl_.get();
  impl_->descriptor.props.SetString(kOfxPropType, 0, kOfxTypeImageEffect);
  {
    std::lock_guard<std::mutex> hosts(g_hosts_mutex);
    g_hosts[h.handle()] = impl_.get();
  }
  if (plugin_ != nullptr) plugin_->setHost(&impl_->ofx_host);
}

Host::~Host() {
  if (impl_->loaded) Unload();
  std::lock_guard<std::mutex> hosts(g_hosts_mutex);
  g_hosts.erase(impl_->host_props.handle());
}

PropertySet& Host::host_properties() { return impl_->host_props; }

OfxStatus Host::Load() {
  const OfxStatus st = CallPlugin(plugin_, kOfxActionLoad, nullptr, nullptr, nullptr);
  impl_->loaded = st == kOfxStatOK || st == kOfxStatReplyDefault;
  return st;
}

OfxStatus Host::Describe() { return CallPlugin(plugin_, kOfxActionDescribe, &impl_->descriptor, nullptr, nullptr); }

OfxStatus Host::DescribeInContext(const std::string& context) {
  auto effect = std::make_unique<Effect>();
  effect->host = impl_.get();
  CopyProps(impl_->descriptor.props, &effect->props);
  effect->props.SetString(kOfxImageEffectPropContext, 0, context);
  PropertySet in;
  in.SetString(kOfxImageEffectPropContext, 0, context);
  const OfxStatus st = CallPlugin(plugin_, kOfxImageEffectActionDescribeInContext, effect.get(), &in, nullptr);
  if (st == kOfxStatOK || st == kOfxStatReplyDefault) impl_->contexts[context] = std::move(effect);
  return st;
}

OfxStatus Host::Unload() {
  impl_->loaded = false;
  return CallPlugin(plugin_, kOfxActionUnload, nullptr, nullptr, nullptr);
}

const PropertySet& Host::descriptor() const { return impl_->descriptor.props; }

std::vector<std::string> Host::ClipNames(const std::string& context) const {
  auto it = impl_->contexts.find(context);
  return it == impl_->contexts.end() ? std::vector<std::string>{} : it->second->clip_order;
}
const PropertySet* Host::ClipDescriptor(const std::string& context, const std::string& clip) const {
  auto it = impl_->contexts.find(context);
  if (it == impl_->contexts.end()) return nullptr;
  auto c = it->second->clips.find(clip);
  return c == it->second->clips.end() ? nullptr : &c->second->props;
}
std::vector<std::string> Host::ParamNames(const std::string& context) const {
  auto it = impl_->contexts.find(context);
  return it == impl_->contexts.end() ? std::vector<std::string>{} : it->second->params.order;
}
const PropertySet* Host::ParamDescriptor(const std::string& context, const std::string& param) const {
  auto it = impl_->contexts.find(context);
  if (it == impl_->contexts.end()) return nullptr;
  auto p = it->second->params.params.find(param);
  return p == it->second->params.params.end() ? nullptr : &p->second->props;
}

std::unique_ptr<Instance> Host::CreateInstance(const std::string& context, InstanceSetup setup, OfxStatus* status) {
  auto it = impl_->contexts.find(context);
  if (it == impl_->contexts.end()) {
    *status = kOfxStatErrBadHandle;
    return nullptr;
  }
  const Effect& described = *it->second;
  auto effect = std::make_unique<Effect>();
  effect->host = impl_.get();
  effect->instance = true;
  CopyProps(described.props, &effect->props);
  effect->props.SetString(kOfxPropType, 0, kOfxTypeImageEffectInstance);
  effect->props.SetString(kOfxImageEffectPropContext, 0, context);
  effect->props.SetDouble(kOfxImageEffectPropFrameRate, 0, setup.frame_rate);
  for (const std::string& name : described.clip_order) {
    auto clip = std::make_unique<Clip>();
    clip->name = name;
    clip->owner = effect.get();
    CopyProps(described.clips.at(name)->props, &clip->props);
    const bool output = name == kOfxImageEffectOutputClipName;
    PropertySet& p = clip->props;
    p.SetString(kOfxImageEffectPropPixelDepth, 0, DepthName(setup.source.depth));
    p.SetString(kOfxImageEffectPropComponents, 0, output ? kOfxImageComponentRGBA : setup.source.components);
    p.SetString(kOfxImageClipPropUnmappedPixelDepth, 0, DepthName(setup.source.depth));
    p.SetString(kOfxImageClipPropUnmappedComponents, 0, output ? kOfxImageComponentRGBA : setup.source.components);
    p.SetDouble(kOfxImagePropPixelAspectRatio, 0, setup.source.pixel_aspect);
    p.SetString(kOfxImageEffectPropPreMultiplication, 0, setup.source.premultiplication);
    p.SetDouble(kOfxImageEffectPropFrameRate, 0, output ? setup.frame_rate : setup.source.frame_rate);
    p.SetDoubles(kOfxImageEffectPropFrameRange, {setup.source.frame_range.min, setup.source.frame_range.max});
    p.SetInt(kOfxImageClipPropConnected, 0, 1);
    clip->source = setup.source;
    effect->clip_order.push_back(name);
    effect->clips.emplace(name, std::move(clip));
  }
  for (const std::string& name : described.params.order) {
    auto param = std::make_unique<Param>();
    CopyProps(described.params.params.at(name)->props, &param->props);
    effect->params.order.push_back(name);
    effect->params.params.emplace(name, std::move(param));
  }
  std::unique_ptr<Instance> instance(new Instance(impl_.get(), std::move(effect)));
  *status = CallPlugin(plugin_, kOfxActionCreateInstance, instance->effect_.get(), nullptr, nullptr);
  if (*status != kOfxStatOK && *status != kOfxStatReplyDefault) {
    instance->effect_.reset();  // never created: no destroy action
    return nullptr;
  }
  return instance;
}

void Host::SetFaults(Faults faults) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults = std::move(faults);
}

Counters Host::counters() const {
  Counters c;
  c.suites_fetched = impl_->suites_fetched;
  c.suites_refused = impl_->suites_refused;
  c.images_fetched = impl_->images_fetched;
  c.images_released = impl_->images_released;
  c.images_held_most = impl_->images_held_most;
  c.memory_allocated = impl_->memory_allocated;
  c.memory_freed = impl_->memory_freed;
  return c;
}

// ---- Instance -----------------------------------------------------------------------------------
Instance::Instance(Host::Impl* host, std::unique_ptr<Effect> effect) : host_(host), effect_(std::move(effect)) {}

Instance::~Instance() {
  if (effect_ != nullptr) CallPlugin(host_->plugin, kOfxActionDestroyInstance, effect_.get(), nullptr, nullptr);
}

OfxStatus Instance::Call(const char* action, PropertySet* in, PropertySet* out) {
  return CallPlugin(host_->plugin, action, effect_.get(), in, out);
}

void Instance::SetParam(const std::string& name, int value) {
  SetParam(name, [value](double) { return value; });
}
void Instance::SetParam(const std::string& name, std::function<int(double)> value) {
  effect_->params.params.at(name)->value = std::move(value);
}
int Instance::ParamAt(const std::string& name, double time) const {
  const Param& p = *effect_->params.params.at(name);
  return p.value ? p.value(time) : p.props.Int(kOfxParamPropDefault);
}

PropertySet& Instance::properties() { return effect_->props; }
PropertySet& Instance::clip_properties(const std::string& clip) { return effect_->clips.at(clip)->props; }

OfxStatus Instance::FramesNeeded(double time, std::vector<OfxRangeD>* ranges) {
  PropertySet in, out;
  in.SetDouble(kOfxPropTime, 0, time);
  const std::string name = std::string(kOfxImageClipPropFrameRangePrefix) + kOfxImageEffectSimpleSourceClipName;
  out.SetDoubles(name, {time, time});  // the host's default: the frame at the same time
  const OfxStatus st = Call(kOfxImageEffectActionGetFramesNeeded, &in, &out);
  if (st != kOfxStatOK) return st;
  const std::vector<double> v = out.Doubles(name);
  ranges->clear();
  for (size_t i = 0; i + 1 < v.size(); i += 2) ranges->push_back({v[i], v[i + 1]});
  return st;
}

OfxStatus Instance::RegionOfDefinition(double time, OfxPointD scale, OfxRectD* rod) {
  PropertySet in, out;
  in.SetDouble(kOfxPropTime, 0, time);
  in.SetDoubles(kOfxImageEffectPropRenderScale, {scale.x, scale.y});
  const OfxRectD d = effect_->clips.at(kOfxImageEffectSimpleSourceClipName)->source.RegionAt(time);
  out.SetDoubles(kOfxImageEffectPropRegionOfDefinition, {d.x1, d.y1, d.x2, d.y2});
  const OfxStatus st = Call(kOfxImageEffectActionGetRegionOfDefinition, &in, &out);
  const std::vector<double> v = out.Doubles(kOfxImageEffectPropRegionOfDefinition);
  if (st == kOfxStatOK && v.size() == 4) *rod = {v[0], v[1], v[2], v[3]};
  return st;
}

OfxStatus Instance::RegionsOfInterest(double time, OfxPointD scale, const OfxRectD& region, OfxRectD* source_roi) {
  PropertySet in, out;
  in.SetDouble(kOfxPropTime, 0, time);
  in.SetDoubles(kOfxImageEffectPropRenderScale, {scale.x, scale.y});
  in.SetDoubles(kOfxImageEffectPropRegionOfInterest, {region.x1, region.y1, region.x2, region.y2});
  const std::string name = std::string(kOfxImageClipPropRoIPrefix) + kOfxImageEffectSimpleSourceClipName;
  out.SetDoubles(name, {region.x1, region.y1, region.x2, region.y2});
  const OfxStatus st = Call(kOfxImageEffectActionGetRegionsOfInterest, &in, &out);
  const std::vector<double> v = out.Doubles(name);
  if (st == kOfxStatOK && v.size() == 4) *source_roi = {v[0], v[1], v[2], v[3]};
  return st;
}

OfxStatus Instance::ClipPreferences(PropertySet* out) {
  PropertySet defaults;
  for (const std::string& name : effect_->clip_order) {
    const PropertySet& p = effect_->clips.at(name)->props;
    defaults.SetString(std::string(kOfxImageClipPropDepthPrefix) + name, 0, p.String(kOfxImageEffectPropPixelDepth));
    defaults.SetString(std::string(kOfxImageClipPropComponentsPrefix) + name, 0,
                       p.String(kOfxImageEffectPropComponents));
  }
  const PropertySet& source = effect_->clips.at(kOfxImageEffectSimpleSourceClipName)->props;
  defaults.SetString(kOfxImageEffectPropPreMultiplication, 0, source.String(kOfxImageEffectPropPreMultiplication));
  defaults.SetDouble(kOfxImageEffectPropFrameRate, 0, effect_->props.Double(kOfxImageEffectPropFrameRate));
  defaults.SetInt(kOfxImageEffectFrameVarying, 0, 0);
  defaults.SetInt(kOfxImageClipPropContinuousSamples, 0, 0);
  *out = defaults;
  const OfxStatus st = Call(kOfxImageEffectActionGetClipPreferences, nullptr, out);
  if (st != kOfxStatOK && st != kOfxStatReplyDefault) return st;
  for (const std::string& name : effect_->clip_order) {
    PropertySet& p = effect_->clips.at(name)->props;
    p.SetString(kOfxImageEffectPropPixelDepth, 0, out->String(std::string(kOfxImageClipPropDepthPrefix) + name));
    p.SetString(kOfxImageEffectPropComponents, 0, out->String(std::string(kOfxImageClipPropComponentsPrefix) + name));
  }
  effect_->clips.at(kOfxImageEffectOutputClipName)
      ->props.SetString(kOfxImageEffectPropPreMultiplication, 0, out->String(kOfxImageEffectPropPreMultiplication));
  return st;
}

OfxStatus Instance::IsIdentity(double time, const OfxRectI& window, OfxPointD scale, std::string* clip,
                               double* clip_time) {
  PropertySet in, out;
  in.SetDouble(kOfxPropTime, 0, time);
  in.SetString(kOfxImageEffectPropFieldToRender, 0, kOfxImageFieldNone);
  in.SetInts(kOfxImageEffectPropRenderWindow, {window.x1, window.y1, window.x2, window.y2});
  in.SetDoubles(kOfxImageEffectPropRenderScale, {scale.x, scale.y});
  out.SetString(kOfxPropName, 0, "");
  out.SetDouble(kOfxPropTime, 0, time);
  const OfxStatus st = Call(kOfxImageEffectActionIsIdentity, &in, &out);
  if (st == kOfxStatOK) {
    *clip = out.String(kOfxPropName);
    *clip_time = out.Double(kOfxPropTime);
  }
  return st;
}

OfxStatus Instance::BeginSequenceRender(double first, double last) {
  PropertySet in;
  in.SetDoubles(kOfxImageEffectPropFrameRange, {first, last});
  in.SetDouble(kOfxImageEffectPropFrameStep, 0, 1.0);
  in.SetDoubles(kOfxImageEffectPropRenderScale, {1.0, 1.0});
  in.SetInt(kOfxImageEffectPropSequentialRenderStatus, 0, 0);
  return Call(kOfxImageEffectActionBeginSequenceRender, &in, nullptr);
}

OfxStatus Instance::EndSequenceRender(double first, double last) {
  PropertySet in;
  in.SetDoubles(kOfxImageEffectPropFrameRange, {first, last});
  in.SetDouble(kOfxImageEffectPropFrameStep, 0, 1.0);
  in.SetDoubles(kOfxImageEffectPropRenderScale, {1.0, 1.0});
  in.SetInt(kOfxImageEffectPropSequentialRenderStatus, 0, 0);
  return Call(kOfxImageEffectActionEndSequenceRender, &in, nullptr);
}

OfxStatus Instance::Render(double time, const OfxRectI& window, OfxPointD scale, Image* output) {
  PropertySet in;
  in.SetDouble(kOfxPropTime, 0, time);
  in.SetString(kOfxImageEffectPropFieldToRender, 0, kOfxImageFieldNone);
  in.SetInts(kOfxImageEffectPropRenderWindow, {window.x1, window.y1, window.x2, window.y2});
  in.SetDoubles(kOfxImageEffectPropRenderScale, {scale.x, scale.y});
  in.SetInt(kOfxImageEffectPropSequentialRenderStatus, 0, 0);
  Image* const previous = t_output;
  const OfxPointD previous_scale = t_scale;
  t_output = output;
  t_scale = scale;
  const OfxStatus st = Call(kOfxImageEffectActionRender, &in, nullptr);
  t_output = previous;
  t_scale = previous_scale;
  return st;
}

}  // namespace ofxhost
