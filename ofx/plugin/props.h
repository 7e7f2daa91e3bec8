// A property set read and written through the host's property suite. Getters throw OfxError with
// the suite's status when the host does not have the property; the Find* forms report that instead.
#pragma once

#include <initializer_list>
#include <string>

#include "api/ofx_api.h"
#include "plugin/host_suites.h"
#include "plugin/ofx_error.h"

namespace zelvane_ofx {

class Props {
 public:
  explicit Props(OfxPropertySetHandle handle) : handle_(handle), suite_(Suites().property) {
    if (handle == nullptr) throw OfxError{kOfxStatErrBadHandle};
  }

  int Int(const char* name, int index = 0) const {
    int v = 0;
    Check(suite_->propGetInt(handle_, name, index, &v));
    return v;
  }
  double Double(const char* name, int index = 0) const {
    double v = 0;
    Check(suite_->propGetDouble(handle_, name, index, &v));
    return v;
  }
  std::string String(const char* name, int index = 0) const {
    char* v = nullptr;
    Check(suite_->propGetString(handle_, name, index, &v));
    return v != nullptr ? v : "";
  }
  void* Pointer(const char* name, int index = 0) const {
    void* v = nullptr;
    Check(suite_->propGetPointer(handle_, name, index, &v));
    return v;
  }
  bool FindDouble(const char* name, int index, double* v) const {
    return suite_->propGetDouble(handle_, name, index, v) == kOfxStatOK;
  }
  bool FindString(const char* name, std::string* v) const {
    char* s = nullptr;
    if (suite_->propGetString(handle_, name, 0, &s) != kOfxStatOK || s == nullptr) return false;
    *v = s;
    return true;
  }
  OfxRectI RectI(const char* name) const {
    int v[4] = {};
    Check(suite_->propGetIntN(handle_, name, 4, v));
    return {v[0], v[1], v[2], v[3]};
  }

  void Set(const char* name, int v, int index = 0) { Check(suite_->propSetInt(handle_, name, index, v)); }
  void Set(const char* name, double v, int index = 0) { Check(suite_->propSetDouble(handle_, name, index, v)); }
  void Set(const char* name, const char* v, int index = 0) { Check(suite_->propSetString(handle_, name, index, v)); }
  void Set(const char* name, const std::string& v, int index = 0) { Set(name, v.c_str(), index); }
  void SetStrings(const char* name, std::initializer_list<const char*> values) {
    int i = 0;
    for (const char* v : values) Set(name, v, i++);
  }
  void SetInts(const char* name, std::initializer_list<int> values) {
    int i = 0;
    for (int v : values) Set(name, v, i++);
  }
  void SetDoubles(const char* name, const double* values, int count) {
    Check(suite_->propSetDoubleN(handle_, name, count, values));
  }

  OfxPropertySetHandle handle() const { return handle_; }

 private:
  OfxPropertySetHandle handle_;
  const OfxPropertySuiteV1* suite_;
};

}  // namespace zelvane_ofx
