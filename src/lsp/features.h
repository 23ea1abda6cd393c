// The language features: symbols, definitions, references, hover and completion, as protocol JSON.
#pragma once

#include "lsp/text_index.h"
#include "lsp/workspace.h"
#include "core/value.h"

namespace lirn::lsp {

LirnValue range_json(const Range& range);
LirnValue diagnostics_json(const Document& document);

LirnValue document_symbols(const Document& document);
LirnValue definition(Workspace& workspace, const Document& document, Position position);
LirnValue references(Workspace& workspace, const Document& document, Position position, bool include_declaration);
LirnValue hover(Workspace& workspace, const Document& document, Position position);
LirnValue completion(Workspace& workspace, const Document& document, Position position);

}  // namespace lirn::lsp
