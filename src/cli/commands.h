// Subcommands of the `lirn` command line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lirn {

// Exit statuses shared by the subcommands.
constexpr int kExitOk = 0;
constexpr int kExitErrors = 1;
constexpr int kExitUsage = 2;

// Largest script `run` and `check` accept.
constexpr size_t kMaxScriptBytes = size_t{64} << 20;

// Reads a script or an input text: "-" is standard input, anything else a regular file, at
// most kMaxScriptBytes either way. Other files (a device such as /dev/zero, a FIFO, a
// directory) are refused unread. Every failure is reported on stderr.
bool read_script(const std::string& path, std::string& source);

int command_check(const std::vector<std::string>& args);
int command_run(const std::vector<std::string>& args);
int command_trace(const std::vector<std::string>& args);
int command_mcp(const std::vector<std::string>& args);

}  // namespace lirn
