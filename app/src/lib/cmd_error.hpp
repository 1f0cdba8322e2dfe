// The error value of every failing command and the lock helper of the
// command layer.
#pragma once

#include "error/error.hpp"
#include "runtime/guarded.hpp"

#include <string>
#include <vector>

namespace qarn::app {

// The page receives it as {"parts":[...]}: the error's own part first, then
// one part per cause (a part equal to the one before it left out).
struct CmdError {
    std::vector<Part> parts;

    // The JSON text of the rejection value. Never fails: should the object
    // not be writable, the serializer's error text as a JSON string.
    std::string to_json() const;
};

// Consumes any error: a UserError with its causes, or a library error whose
// text links each become a text part.
CmdError to_err(AnyError error);

// Takes the lock, also one whose previous holder failed while holding it;
// the caller then sees the data as that holder left it. Blocks.
template <class T>
typename Guarded<T>::Guard lock(Guarded<T>& guarded) {
    return guarded.lock();
}

} // namespace qarn::app
