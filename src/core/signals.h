// The language's two control-flow signals. Neither derives from std::exception,
// so handlers written for standard exceptions never intercept them.
#pragma once

#include <string>

#include "core/value.h"

namespace lirn {

// Thrown by `return` where a plain status cannot carry it; caught by whoever runs the body.
struct ReturnSignal {
    LirnValue value;
};

// The language's one error type: `try`/`catch` catches exactly this.
struct RaiseSignal {
    std::string message;
    // The line of the parallel branch the error left, 0 for none: shown when the error ends
    // the run, never part of the message a `catch` sees.
    int branch_line = 0;
};

}  // namespace lirn
