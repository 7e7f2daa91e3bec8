// A scope through which host suites are acquired by name and version. A suite is acquired on its
// first use within the scope and kept for the rest of it; the end of the scope releases every suite
// the scope acquired, on every path out, also while an error passes. A missing basic suite, or a
// suite the host cannot give, raises SuiteError; the entry point reports it to the host as
// PF_Err_BAD_CALLBACK_PARAM.
#pragma once

#include <cstring>

#include "host_api.h"

namespace zelvane {

// What the effect raises when the host's suites fail it. The host's own code for it is chosen at the
// entry point, the one place that speaks to the host in codes.
class SuiteError {
 public:
  enum class Reason {
    kNoBasicSuite,  // the host passed no basic suite
    kUnavailable,   // the host cannot give a suite by that name and version
    kTooMany,       // more suites held at once than a scope keeps
  };
  explicit SuiteError(Reason reason) : reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

template <typename Suite>
struct SuiteTraits;  // name and version of each suite the effect uses; others do not compile

template <>
struct SuiteTraits<PF_HandleSuite2> {
  static constexpr const char* kName = kPFHandleSuite;
  static constexpr A_long kVersion = kPFHandleSuiteVersion;
};
template <>
struct SuiteTraits<PF_WorldSuite2> {
  static constexpr const char* kName = kPFWorldSuite;
  static constexpr A_long kVersion = kPFWorldSuiteVersion;
};
template <>
struct SuiteTraits<PF_Iterate8Suite1> {
  static constexpr const char* kName = kPFIterate8Suite;
  static constexpr A_long kVersion = kPFIterate8SuiteVersion;
};
template <>
struct SuiteTraits<PF_iterate16Suite1> {
  static constexpr const char* kName = kPFIterate16Suite;
  static constexpr A_long kVersion = kPFIterate16SuiteVersion;
};
template <>
struct SuiteTraits<PF_iterateFloatSuite1> {
  static constexpr const char* kName = kPFIterateFloatSuite;
  static constexpr A_long kVersion = kPFIterateFloatSuiteVersion;
};

class SuiteHandler {
 public:
  explicit SuiteHandler(SPBasicSuite* basic) : basic_(basic) {
    if (basic_ == nullptr) throw SuiteError(SuiteError::Reason::kNoBasicSuite);
  }
  // Releases in the reverse order of acquisition. A release that raises (a host that throws through
  // its callback) must not end the process while another failure unwinds, nor keep the remaining
  // suites from being released.
  ~SuiteHandler() {
    for (int i = count_; i-- > 0;) {
      try {
        basic_->ReleaseSuite(held_[i].name, held_[i].version);
      } catch (...) {
      }
    }
  }
  SuiteHandler(const SuiteHandler&) = delete;
  SuiteHandler& operator=(const SuiteHandler&) = delete;

  template <typename Suite>
  const Suite& Get() {
    return *static_cast<const Suite*>(Acquire(SuiteTraits<Suite>::kName, SuiteTraits<Suite>::kVersion));
  }

 private:
  struct Held {
    const char* name;
    A_long version;
    const void* suite;
  };
  static constexpr int kCapacity = 8;

  const void* Acquire(const char* name, A_long version) {
    for (int i = 0; i < count_; ++i)
      if (held_[i].version == version && std::strcmp(held_[i].name, name) == 0) return held_[i].suite;
    if (count_ == kCapacity) throw SuiteError(SuiteError::Reason::kTooMany);
    const void* suite = nullptr;
    if (basic_->AcquireSuite(name, version, &suite) != 0 || suite == nullptr)
      throw SuiteError(SuiteError::Reason::kUnavailable);
    held_[count_++] = Held{name, version, suite};
    return suite;
  }

  SPBasicSuite* basic_;
  Held held_[kCapacity] = {};
  int count_ = 0;
};

}  // namespace zelvane
