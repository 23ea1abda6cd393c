// Graph store for agent graphs and task graphs: nodes keyed by name, edges in declaration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

struct LirnNode;  // a syntax tree node (frontend/ast.h)

namespace lirn {

// A node key: an agent's (or task's) name, hashed and compared by its text.
struct AgentID {
    std::string name;

    AgentID() = default;
    AgentID(std::string agent_name) : name(std::move(agent_name)) {}
    AgentID(const char* agent_name) : name(agent_name) {}

    bool operator==(const AgentID& other) const { return name == other.name; }
};

struct AgentIDHash {
    size_t operator()(const AgentID& id) const { return std::hash<std::string>{}(id.name); }
};

// One declared edge. The names "done" and "fail" as `to` are terminals of a graph walk.
struct GraphEdge {
    AgentID from;
    AgentID to;
    bool on_success = false;
    bool on_fail = false;
    int32_t max_retries = 0;
    std::string condition;
    // The declaring edge node, whose condition was parsed once after parsing; null: parse `condition` when needed.
    const ::LirnNode* declared = nullptr;
};

class IGraphEngine {
public:
    virtual ~IGraphEngine() = default;

    virtual void add_node(const AgentID& id) = 0;
    virtual void add_edge(const GraphEdge& edge) = 0;
    virtual void remove_node(const AgentID& id) = 0;
    virtual std::vector<AgentID> successors(const AgentID& id) const = 0;
    virtual std::vector<AgentID> predecessors(const AgentID& id) const = 0;
    // Throws std::runtime_error when the graph has a cycle.
    virtual std::vector<AgentID> topological_order() const = 0;
    virtual bool has_cycle() const = 0;
    virtual std::vector<AgentID> bfs(const AgentID& start) const = 0;
    virtual std::vector<AgentID> dfs(const AgentID& start) const = 0;
    virtual std::vector<AgentID> shortest_path(const AgentID&, const AgentID&) const { return {}; }
    virtual size_t node_count() const = 0;
    virtual size_t edge_count() const = 0;
};

// Nodes iterate in the order they were first added, so ties in the topological
// order (and the choice of a graph's entry agent) follow declaration order.
// Copies are deep: a branch's orchestrator gets its own graph.
class GraphEngine : public IGraphEngine {
public:
    void add_node(const AgentID& id) override;
    void add_edge(const GraphEdge& edge) override;
    // Drops the node and every edge that starts or ends at it.
    void remove_node(const AgentID& id) override;
    std::vector<AgentID> successors(const AgentID& id) const override;
    std::vector<AgentID> predecessors(const AgentID& id) const override;
    std::vector<AgentID> topological_order() const override;
    bool has_cycle() const override;
    std::vector<AgentID> bfs(const AgentID& start) const override;
    std::vector<AgentID> dfs(const AgentID& start) const override;
    // Fewest edges from `from` to `to`, both ends included; empty when unreachable.
    std::vector<AgentID> shortest_path(const AgentID& from, const AgentID& to) const override;
    size_t node_count() const override { return order_.size(); }
    size_t edge_count() const override;

    bool has_node(const AgentID& id) const { return nodes_.count(id) != 0; }
    // Nodes in the order they were first added.
    const std::vector<AgentID>& nodes() const { return order_; }
    // The full edge records leaving `id`, in declaration order (empty for an unknown node);
    // the graph walk needs their flags, retry budgets and conditions.
    const std::vector<GraphEdge>& out_edges(const AgentID& id) const;
    const std::vector<GraphEdge>& in_edges(const AgentID& id) const;

private:
    struct NodeEdges {
        std::vector<GraphEdge> out;
        std::vector<GraphEdge> in;
    };

    std::unordered_map<AgentID, NodeEdges, AgentIDHash> nodes_;
    std::vector<AgentID> order_;
};

}  // namespace lirn
