// A failure inside an action, carrying the OFX status the action returns. Only the plug-in's entry
// point catches it (plugin.cpp).
#pragma once

#include "api/ofx_api.h"

namespace zelvane_ofx {

struct OfxError {
  OfxStatus status;
};

// Throws when `status` is not kOfxStatOK.
inline void Check(OfxStatus status) {
  if (status != kOfxStatOK) throw OfxError{status};
}

}  // namespace zelvane_ofx
