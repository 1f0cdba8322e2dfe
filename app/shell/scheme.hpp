// The app origin qarn://app/: the embedded front end served from memory.
#pragma once

#include <webkit2/webkit2.h>

namespace qarn::shell {

class Shell;

// Registers the "qarn" scheme on context as secure and CORS-enabled and
// serves the embedded assets from it, each with its MIME type and, for
// pages, the content security policy. GUI thread, before the first load.
void register_app_scheme(WebKitWebContext* context, Shell& shell);

} // namespace qarn::shell
