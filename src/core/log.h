// Log levels and the sink through which modules reach the running fiber's log.
#pragma once

#include <functional>
#include <string>

namespace lirn {

enum class LirnLogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Modules log through this instead of holding the fiber.
using LogSink = std::function<void(LirnLogLevel, const std::string&)>;

}  // namespace lirn
