// The self-contained timeline page of a trace: inline style and script, the spans as embedded data.
#pragma once

#include <string>
#include <vector>

#include "trace/span.h"

namespace lirn {

std::string trace_html_page(const std::vector<Span>& spans);

}  // namespace lirn
