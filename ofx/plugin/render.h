// The render action: the effect's blend of the frames its plan takes, over the render window.
#pragma once

#include "api/ofx_api.h"

namespace zelvane_ofx {

// kOfxImageEffectActionRender on an instance; throws OfxError for a failure.
void Render(OfxImageEffectHandle effect, OfxPropertySetHandle in_args);

}  // namespace zelvane_ofx
