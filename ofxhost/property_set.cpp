/*
 * Stores named values in one map and offers them to C callers through a table of function
 * pointers. A suite call passes Guard, which turns the handle back into a PropertySet, and then
 * runs the same member functions that C++ code can call directly. Indexed writes go through Slot,
 * which finds or creates the entry, and then SetAt. Indexed reads go from Find through the type
 * and range checks to GetAt. Failures come back as status codes, which the fallback readers turn
 * into a default. The map has no lock, so a call that changes a set must not overlap another call
 * on it.
 */
#include "ofxhost/property_set.h"

namespace ofxhost {

// Counts only the vector that matches the type tag, since the setters leave the other three empty.
int PropertySet::Value::size() const {
  switch (type) {
    case Type::kInt:
      return static_cast<int>(ints.size());
    case Type::kDouble:
      return static_cast<int>(doubles.size());
    case Type::kString:
      return static_cast<int>(strings.size());
    case Type::kPointer:
      return static_cast<int>(pointers.size());
  }
  return 0;
}

// Finds the entry or creates an empty one tagged with the requested type, so a new entry passes
// the type check below. The returned pointer survives inserts of other names, because std::map
// does not move its nodes.
PropertySet::Value* PropertySet::Slot(const std::string& name, Type type, OfxStatus* status) {
  auto it = values_.find(name);
  if (it == values_.end()) {
    Value v;
    v.type = type;
    it = values_.emplace(name, std::move(v)).first;
  }
  if (it->second.type != type) {
    *status = kOfxStatErrValue;
    return nullptr;
  }
  *status = kOfxStatOK;
  return &it->second;
}

namespace {

template <typename T>
OfxStatus SetAt(std::vector<T>& values, int index, const T& v) {
  // Must precede the resize: -1 cast to size_t and incremented wraps to 0, which would empty the
  // vector before an out-of-range write.
  if (index < 0) return kOfxStatErrBadIndex;
  // Gaps are filled with zero, null or empty strings: writing 7 at index 2 of an empty int
  // property gives 0, 0, 7.
  if (static_cast<size_t>(index) >= values.size()) values.resize(static_cast<size_t>(index) + 1);
  values[static_cast<size_t>(index)] = v;
  return kOfxStatOK;
}

// Hands back a pointer to the stored element, not a copy, because GetString must expose the
// characters of the string held in the map.
template <typename T>
OfxStatus GetAt(const std::vector<T>& values, int index, const T** v) {
  if (index < 0 || static_cast<size_t>(index) >= values.size()) return kOfxStatErrBadIndex;
  *v = &values[static_cast<size_t>(index)];
  return kOfxStatOK;
}

}  // namespace

OfxStatus PropertySet::SetInt(const std::string& name, int index, int v) {
  OfxStatus st;
  Value* slot = Slot(name, Type::kInt, &st);
  return slot ? SetAt(slot->ints, index, v) : st;
}
OfxStatus PropertySet::SetDouble(const std::string& name, int index, double v) {
  OfxStatus st;
  Value* slot = Slot(name, Type::kDouble, &st);
  return slot ? SetAt(slot->doubles, index, v) : st;
}
OfxStatus PropertySet::SetString(const std::string& name, int index, const std::string& v) {
  OfxStatus st;
  Value* slot = Slot(name, Type::kString, &st);
  return slot ? SetAt(slot->strings, index, v) : st;
}
OfxStatus PropertySet::SetPointer(const std::string& name, int index, void* v) {
  OfxStatus st;
  Value* slot = Slot(name, Type::kPointer, &st);
  return slot ? SetAt(slot->pointers, index, v) : st;
}
void PropertySet::SetInts(const std::string& name, const std::vector<int>& v) {
  Value& slot = values_[name];
  // Clearing the whole entry drops values of an earlier type, so unlike the indexed setters this
  // one may change a property's type.
  slot = Value{};
  slot.type = Type::kInt;
  slot.ints = v;
}
void PropertySet::SetDoubles(const std::string& name, const std::vector<double>& v) {
  Value& slot = values_[name];
  slot = Value{};
  slot.type = Type::kDouble;
  slot.doubles = v;
}
void PropertySet::SetStrings(const std::string& name, const std::vector<std::string>& v) {
  Value& slot = values_[name];
  slot = Value{};
  slot.type = Type::kString;
  slot.strings = v;
}

const PropertySet::Value* PropertySet::Find(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

namespace {
// The member pointer selects which vector to read once the tag has been matched. The checks run in
// the order name, type, index, so a wrong index on a mistyped property reports the type error.
template <typename T>
OfxStatus Typed(const PropertySet::Value* value, PropertySet::Type type,
                const std::vector<T> PropertySet::Value::*member, int index, const T** out) {
  if (value == nullptr) return kOfxStatErrUnknown;
  if (value->type != type) return kOfxStatErrValue;
  return GetAt(value->*member, index, out);
}
}  // namespace

// The output is written only on success; on failure the caller's variable keeps its old value.
OfxStatus PropertySet::GetInt(const std::string& name, int index, int* v) const {
  const int* p = nullptr;
  const OfxStatus st = Typed(Find(name), Type::kInt, &Value::ints, index, &p);
  if (st == kOfxStatOK) *v = *p;
  return st;
}
OfxStatus PropertySet::GetDouble(const std::string& name, int index, double* v) const {
  const Value* value = Find(name);
  // The widening goes one way: an int property holding 3 reads here as 3.0, while GetInt refuses a
  // double property.
  if (value != nullptr && value->type == Type::kInt) {  // an integer property read as a double
    const int* p = nullptr;
    const OfxStatus st = GetAt(value->ints, index, &p);
    if (st == kOfxStatOK) *v = *p;
    return st;
  }
  const double* p = nullptr;
  const OfxStatus st = Typed(value, Type::kDouble, &Value::doubles, index, &p);
  if (st == kOfxStatOK) *v = *p;
  return st;
}
OfxStatus PropertySet::GetString(const std::string& name, int index, char** v) const {
  const std::string* p = nullptr;
  const OfxStatus st = Typed(Find(name), Type::kString, &Value::strings, index, &p);
  // The caller receives the set's own buffer, not a copy. It must not write through it or free it,
  // and must not use it after this property is set again or reset.
  if (st == kOfxStatOK) *v = const_cast<char*>(p->c_str());
  return st;
}
OfxStatus PropertySet::GetPointer(const std::string& name, int index, void** v) const {
  void* const* p = nullptr;
  const OfxStatus st = Typed(Find(name), Type::kPointer, &Value::pointers, index, &p);
  if (st == kOfxStatOK) *v = *p;
  return st;
}
OfxStatus PropertySet::Dimension(const std::string& name, int* count) const {
  const Value* value = Find(name);
  if (value == nullptr) return kOfxStatErrUnknown;
  *count = value->size();
  return kOfxStatOK;
}
// Removes the entry with its type, so the next set of this name may choose another type.
OfxStatus PropertySet::Reset(const std::string& name) {
  return values_.erase(name) != 0 ? kOfxStatOK : kOfxStatErrUnknown;
}

int PropertySet::Int(const std::string& name, int index, int fallback) const {
  int v = fallback;
  return GetInt(name, index, &v) == kOfxStatOK ? v : fallback;
}
double PropertySet::Double(const std::string& name, int index, double fallback) const {
  double v = fallback;
  return GetDouble(name, index, &v) == kOfxStatOK ? v : fallback;
}
// Copies the characters, so the result stays valid after the property changes.
std::string PropertySet::String(const std::string& name, int index, const std::string& fallback) const {
  char* v = nullptr;
  return GetString(name, index, &v) == kOfxStatOK ? std::string(v) : fallback;
}
std::vector<int> PropertySet::Ints(const std::string& name) const {
  const Value* v = Find(name);
  return v != nullptr && v->type == Type::kInt ? v->ints : std::vector<int>{};
}
// Needs an exact type match: an int property gives an empty vector here, although Double would
// convert its elements one by one.
std::vector<double> PropertySet::Doubles(const std::string& name) const {
  const Value* v = Find(name);
  return v != nullptr && v->type == Type::kDouble ? v->doubles : std::vector<double>{};
}
std::vector<std::string> PropertySet::Strings(const std::string& name) const {
  const Value* v = Find(name);
  return v != nullptr && v->type == Type::kString ? v->strings : std::vector<std::string>{};
}

namespace {

PropertySet* P(OfxPropertySetHandle h) { return PropertySet::From(h); }

// Both null checks come before the callback, because the member functions take std::string and
// building one from a null pointer is undefined.
template <typename Fn>
OfxStatus Guard(OfxPropertySetHandle h, const char* name, Fn fn) {
  if (h == nullptr) return kOfxStatErrBadHandle;
  if (name == nullptr) return kOfxStatErrUnknown;
  return fn(*P(h));
}

// The entries are matched to the struct's members by position, so their order must follow the
// declaration of OfxPropertySuiteV1. The outer lambdas capture nothing, which lets them convert to
// plain function pointers.
const OfxPropertySuiteV1 kSuite = {
    [](OfxPropertySetHandle h, const char* n, int i, void* v) {
      return Guard(h, n, [&](PropertySet& p) { return p.SetPointer(n, i, v); });
    },
    [](OfxPropertySetHandle h, const char* n, int i, const char* v) {
      return Guard(h, n, [&](PropertySet& p) { return v ? p.SetString(n, i, v) : kOfxStatErrValue; });
    },
    [](OfxPropertySetHandle h, const char* n, int i, double v) {
      return Guard(h, n, [&](PropertySet& p) { return p.SetDouble(n, i, v); });
    },
    [](OfxPropertySetHandle h, const char* n, int i, int v) {
      return Guard(h, n, [&](PropertySet& p) { return p.SetInt(n, i, v); });
    },
    [](OfxPropertySetHandle h, const char* n, int count, void* const* v) {
      return Guard(h, n, [&](PropertySet& p) {
        // A nonzero status ends the loop, which relies on kOfxStatOK being zero. Elements stored
        // before the failure stay.
        for (int i = 0; i < count; ++i)
          if (OfxStatus st = p.SetPointer(n, i, v[i])) return st;
        return kOfxStatOK;
      });
    },
    [](OfxPropertySetHandle h, const char* n, int count, const char* const* v) {
      return Guard(h, n, [&](PropertySet& p) {
        // With "a", null, "b" the first string is stored, then the null returns kOfxStatErrValue
        // and "b" is not reached.
        for (int i = 0; i < count; ++i)
          if (OfxStatus st = v[i] ? p.SetString(n, i, v[i]) : kOfxStatErrValue) return st;
        return kOfxStatOK;
      });
    },
    [](OfxPropertySetHandle h, const char* n, int count, const double* v) {
      return Guard(h, n, [&](PropertySet& p) {
        // The loop below would do nothing for a zero count, so the property is replaced explicitly
        // with an empty double one, whatever it held.
        if (count == 0) {
          p.SetDoubles(n, {});
          return kOfxStatOK;
        }
        for (int i = 0; i < count; ++i)
          if (OfxStatus st = p.SetDouble(n, i, v[i])) return st;
        return kOfxStatOK;
      });
    },
    [](OfxPropertySetHandle h, const char* n, int count, const int* v) {
      return Guard(h, n, [&](PropertySet& p) {
        for (int i = 0; i < count; ++i)
          if (OfxStatus st = p.SetInt(n, i, v[i])) return st;
        return kOfxStatOK;
      });
    },
    [](OfxPropertySetHandle h, const char* n, int i, void** v) {
      return Guard(h, n, [&](PropertySet& p) { return p.GetPointer(n, i, v); });
    },
    [](OfxPropertySetHandle h, const char* n, int i, char** v) {
      return Guard(h, n, [&](PropertySet& p) { return p.GetString(n, i, v); });
    },
    [](OfxPropertySetHandle h, const char* n, int i, double* v) {
      return Guard(h, n, [&](PropertySet& p) { return p.GetDouble(n, i, v); });
    },
    [](OfxPropertySetHandle h, const char* n, int i, int* v) {
      return Guard(h, n, [&](PropertySet& p) { return p.GetInt(n, i, v); });
    },
    [](OfxPropertySetHandle h, const char* n, int count, void** v) {
      return Guard(h, n, [&](PropertySet& p) {
        // Asking for 3 values of a property that has 2 fills the first two outputs, then returns
        // kOfxStatErrBadIndex.
        for (int i = 0; i < count; ++i)
          if (OfxStatus st = p.GetPointer(n, i, &v[i])) return st;
        return kOfxStatOK;
      });
    },
    [](OfxPropertySetHandle h, const char* n, int count, char** v) {
      return Guard(h, n, [&](PropertySet& p) {
        for (int i = 0; i < count; ++i)
          if (OfxStatus st = p.GetString(n, i, &v[i])) return st;
        return kOfxStatOK;
      });
    },
    [](OfxPropertySetHandle h, const char* n, int count, double* v) {
      return Guard(h, n, [&](PropertySet& p) {
        // Goes through GetDouble for each element, so an int property can also be read as an array
        // of doubles.
        for (int i = 0; i < count; ++i)
          if (OfxStatus st = p.GetDouble(n, i, &v[i])) return st;
        return kOfxStatOK;
      });
    },
    [](OfxPropertySetHandle h, const char* n, int count, int* v) {
      return Guard(h, n, [&](PropertySet& p) {
        for (int i = 0; i < count; ++i)
          if (OfxStatus st = p.GetInt(n, i, &v[i])) return st;
        return kOfxStatOK;
      });
    },
    [](OfxPropertySetHandle h, const char* n) { return Guard(h, n, [&](PropertySet& p) { return p.Reset(n); }); },
    [](OfxPropertySetHandle h, const char* n, int* count) {
      return Guard(h, n, [&](PropertySet& p) { return p.Dimension(n, count); });
    },
};

}  // namespace

// The table has static storage, so callers may keep the pointer and must not free it.
const OfxPropertySuiteV1* PropertySuite() { return &kSuite; }

}  // namespace ofxhost
