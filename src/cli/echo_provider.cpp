// A provider that answers with the request's own text.
#include "cli/echo_provider.h"

namespace lirn {

// Picks one turn of the request and returns its content as the answer, also passing it to the
// request's text callback when there is one.
LLMResponse EchoProvider::complete(const LLMRequest& request) {
    if (request.control) request.control->check();
    const ConversationTurn* answer = nullptr;
    for (const ConversationTurn& turn : request.messages) {
        // No break here: each later user turn replaces the earlier one, so the last wins.
        if (turn.role == "user") answer = &turn;
    }
    if (!answer) {
        for (const ConversationTurn& turn : request.messages) {
            if (turn.role == "system") answer = &turn;
        }
    }
    LLMResponse response;
    response.text = answer ? answer->content : "";
    response.aux_count = 1;
    response.finish_reason = "stop";
    // The whole answer arrives as a single piece.
    if (request.on_text && !response.text.empty()) request.on_text(response.text);
    return response;
}

}  // namespace lirn
