// `lirn trace FILE [--html OUT]`: the terminal summary of a trace file and its timeline page.
#include <fstream>
#include <iostream>

#include "cli/commands.h"
#include "trace/html_page.h"
#include "trace/summary.h"

namespace lirn {

// Reads a trace's spans once and feeds them to the terminal summary and, with --html, to the
// timeline page. Bad arguments and an unreadable trace return kExitUsage; a failed page write
// returns kExitErrors after the summary is already out.
int command_trace(const std::vector<std::string>& args) {
    std::string file;
    std::string html;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--html" && i + 1 < args.size()) {
            html = args[++i];
        } else if (file.empty() && !args[i].empty() && args[i][0] != '-') {
            file = args[i];
        } else {
            // Emptying the name sends a second positional, an unknown option or a trailing --html
            // to the usage message.
            file.clear();
            break;
        }
    }
    if (file.empty()) {
        std::cerr << "usage: lirn trace FILE [--html OUT.html]\n";
        return kExitUsage;
    }
    std::vector<Span> spans;
    size_t skipped = 0;
    std::string error;
    if (!read_trace_file(file, spans, skipped, error)) {
        std::cerr << "lirn: " << error << "\n";
        return kExitUsage;
    }
    if (skipped > 0) std::cerr << "lirn: " << skipped << " lines of '" << file << "' are not spans and were skipped\n";
    print_trace_summary(spans, std::cout);
    if (html.empty()) return kExitOk;
    std::ofstream out(html, std::ios::binary | std::ios::trunc);
    out << trace_html_page(spans);
    // Closing flushes what is still buffered, so a late write failure shows in the test below.
    out.close();
    if (!out) {
        std::cerr << "lirn: cannot write '" << html << "'\n";
        return kExitErrors;
    }
    std::cout << "\ntimeline written to " << html << "\n";
    return kExitOk;
}

}  // namespace lirn
