// Property sets as the test host keeps them: named, typed, multi-dimensional values, reached by the
// plug-in through the property suite and by the host's own code directly. A property takes its type
// from its first value; a get of another type is refused (kOfxStatErrValue), as is an unknown name
// (kOfxStatErrUnknown) or an index beyond its values (kOfxStatErrBadIndex).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "api/ofx_api.h"

namespace ofxhost {

class PropertySet {
 public:
  enum class Type { kInt, kDouble, kString, kPointer };
  struct Value {
    Type type = Type::kInt;
    std::vector<int> ints;
    std::vector<double> doubles;
    std::vector<std::string> strings;
    std::vector<void*> pointers;
    int size() const;
  };

  OfxPropertySetHandle handle() { return reinterpret_cast<OfxPropertySetHandle>(this); }
  static PropertySet* From(OfxPropertySetHandle h) { return reinterpret_cast<PropertySet*>(h); }

  // The host's side. Setters replace the value at `index` (growing the property), or the whole value.
  OfxStatus SetInt(const std::string& name, int index, int v);
  OfxStatus SetDouble(const std::string& name, int index, double v);
  OfxStatus SetString(const std::string& name, int index, const std::string& v);
  OfxStatus SetPointer(const std::string& name, int index, void* v);
  void SetInts(const std::string& name, const std::vector<int>& v);
  void SetDoubles(const std::string& name, const std::vector<double>& v);
  void SetStrings(const std::string& name, const std::vector<std::string>& v);

  OfxStatus GetInt(const std::string& name, int index, int* v) const;
  OfxStatus GetDouble(const std::string& name, int index, double* v) const;
  OfxStatus GetString(const std::string& name, int index, char** v) const;
  OfxStatus GetPointer(const std::string& name, int index, void** v) const;
  OfxStatus Dimension(const std::string& name, int* count) const;
  OfxStatus Reset(const std::string& name);

  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  const Value* Find(const std::string& name) const;
  // Convenience reads for the host and the tests: the value, or `fallback` when absent or mistyped.
  int Int(const std::string& name, int index = 0, int fallback = 0) const;
  double Double(const std::string& name, int index = 0, double fallback = 0) const;
  std::string String(const std::string& name, int index = 0, const std::string& fallback = "") const;
  std::vector<int> Ints(const std::string& name) const;
  std::vector<double> Doubles(const std::string& name) const;
  std::vector<std::string> Strings(const std::string& name) const;
  const std::map<std::string, Value>& values() const { return values_; }

 private:
  Value* Slot(const std::string& name, Type type, OfxStatus* status);
  std::map<std::string, Value> values_;
};

// The property suite over PropertySet handles.
const OfxPropertySuiteV1* PropertySuite();

}  // namespace ofxhost
