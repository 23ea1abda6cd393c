// The engines a run and its branches share, built here where their types are complete.
#include "runtime/runtime_context.h"

#include "memory/engines.h"
#include "memory/memory_store.h"
#include "modules/sql.h"

namespace lirn {

RuntimeContext::RuntimeContext()
    : sql(std::make_unique<SqlRuntime>()),
      memory(std::make_unique<MemoryStore>()),
      sessions(std::make_unique<SessionMemory>()) {}

RuntimeContext::~RuntimeContext() = default;

void RuntimeContext::release_sql_owner(uint64_t owner) { sql->release_owner(owner); }

std::string RuntimeContext::new_session() { return sessions->create(); }

}  // namespace lirn
