// The language server: JSON-RPC requests and notifications over Content-Length frames.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "lsp/workspace.h"
#include "core/value.h"

namespace lirn::lsp {

class Server {
public:
    using Send = std::function<void(const std::string& body)>;

    explicit Server(Send send) : send_(std::move(send)) {}

    // Handles one message body; every request gets exactly one answer through `send`.
    void handle(const std::string& body);
    // Answers a frame that could not be read, so the client learns why.
    void refuse_frame(const std::string& reason);

    bool exited() const { return exited_; }
    // 0 after shutdown then exit, 1 when exit came without shutdown.
    int exit_code() const { return shutdown_ ? 0 : 1; }

    Workspace& workspace() { return workspace_; }

private:
    struct Handler;
    static const Handler kHandlers[];

    void dispatch(const std::string& method, const LirnValue& params, const LirnValue* id);
    void respond(const LirnValue& id, LirnValue result);
    void respond_error(const LirnValue& id, int code, const std::string& message);
    void notify(const std::string& method, LirnValue params);
    void publish_diagnostics(const Document& document);
    Document& document_of(const LirnValue& params);

    LirnValue initialize(const LirnValue& params);
    LirnValue shutdown(const LirnValue& params);
    LirnValue document_symbol(const LirnValue& params);
    LirnValue definition(const LirnValue& params);
    LirnValue references(const LirnValue& params);
    LirnValue hover(const LirnValue& params);
    LirnValue completion(const LirnValue& params);
    void initialized(const LirnValue& params);
    void exit(const LirnValue& params);
    void did_open(const LirnValue& params);
    void did_change(const LirnValue& params);
    void did_close(const LirnValue& params);
    void ignore(const LirnValue& params);

    Send send_;
    Workspace workspace_;
    bool initialized_ = false;
    bool shutdown_ = false;
    bool exited_ = false;
};

// Serves one client until `exit` or the end of input; returns the process exit status.
int serve(std::istream& in, std::ostream& out);

}  // namespace lirn::lsp
