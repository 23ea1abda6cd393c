// A provider that answers with the request's own text, for dry runs without a model.
#pragma once

#include "core/provider_adapter.h"

namespace lirn {

class EchoProvider : public IProviderAdapter {
public:
    explicit EchoProvider(std::string name) : name_(std::move(name)) {}
    std::string provider_name() const override { return name_; }
    // The last "user" turn, or the last "system" turn when there is none.
    LLMResponse complete(const LLMRequest& request) override;
    bool is_available() const override { return true; }
    bool supports_concurrent_requests() const override { return true; }

private:
    std::string name_;
};

}  // namespace lirn
