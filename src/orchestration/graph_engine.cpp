// Graph store: edge bookkeeping, topological order, cycle detection and traversals.
//
// Every traversal is iterative, so a long chain of agents cannot exhaust the
// native stack.
#include "orchestration/graph_engine.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <unordered_set>

namespace lirn {

namespace {

// Keeps a directed graph as one entry per node with its outgoing and incoming edges, plus a list
// of the nodes in the order they were added. Each edge is stored twice, under its source and under
// its target, so additions and removals must change both sides together. Traversals follow edges
// through out_edges(). The topological sort runs the cycle check first, because its counting step
// would otherwise leave out nodes on a cycle.
const std::vector<GraphEdge> kNoEdges;

using IdSet = std::unordered_set<AgentID, AgentIDHash>;

}  // namespace

void GraphEngine::add_node(const AgentID& id) {
    // An id already present keeps its edges and its place in order_, which therefore holds no
    // duplicates.
    if (nodes_.try_emplace(id).second) order_.push_back(id);
}

void GraphEngine::add_edge(const GraphEdge& edge) {
    // The source is registered before the target, so A->C followed by B->C gives the node order A,
    // C, B.
    add_node(edge.from);
    add_node(edge.to);
    nodes_[edge.from].out.push_back(edge);
    nodes_[edge.to].in.push_back(edge);
}

void GraphEngine::remove_node(const AgentID& node) {
    // A copy, since `node` may refer into the storage about to change.
    const AgentID id = node;
    // An unknown node ends here, so the find() below has a match to erase.
    if (nodes_.erase(id) == 0) return;
    order_.erase(std::find(order_.begin(), order_.end(), id));
    // Removing only the edges that point at the node would leave its outgoing
    // edges in its successors' in-sequences, naming a node that no longer exists.
    auto touches = [&](const GraphEdge& e) { return e.from == id || e.to == id; };
    for (auto& [name, edges] : nodes_) {
        std::erase_if(edges.out, touches);
        std::erase_if(edges.in, touches);
    }
}

const std::vector<GraphEdge>& GraphEngine::out_edges(const AgentID& id) const {
    auto it = nodes_.find(id);
    // Unknown ids share one empty vector, so callers can loop without a check. For a known id the
    // reference points into the node's own storage and dies with the node.
    return it == nodes_.end() ? kNoEdges : it->second.out;
}

const std::vector<GraphEdge>& GraphEngine::in_edges(const AgentID& id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? kNoEdges : it->second.in;
}

// Parallel edges repeat their target: A->B added twice gives {B, B}.
std::vector<AgentID> GraphEngine::successors(const AgentID& id) const {
    std::vector<AgentID> out;
    for (const GraphEdge& e : out_edges(id)) out.push_back(e.to);
    return out;
}

std::vector<AgentID> GraphEngine::predecessors(const AgentID& id) const {
    std::vector<AgentID> out;
    for (const GraphEdge& e : in_edges(id)) out.push_back(e.from);
    return out;
}

size_t GraphEngine::edge_count() const {
    size_t count = 0;
    // Only the outgoing side is summed; adding the incoming side would count each edge twice.
    for (const auto& [name, edges] : nodes_) count += edges.out.size();
    return count;
}

// White is unvisited, Grey is on the current path and Black is finished. Reaching a Grey node
// closes a cycle: with A->B and B->A, the edge out of B finds A still Grey. A self-edge counts
// too.
bool GraphEngine::has_cycle() const {
    enum class Colour { White, Grey, Black };
    std::unordered_map<AgentID, Colour, AgentIDHash> colour;
    for (const AgentID& id : order_) colour[id] = Colour::White;

    // Each frame is a node on the current path and the index of its next out-edge.
    std::vector<std::pair<const AgentID*, size_t>> path;
    for (const AgentID& root : order_) {
        if (colour[root] != Colour::White) continue;
        colour[root] = Colour::Grey;
        path.emplace_back(&root, 0);
        while (!path.empty()) {
            auto& [node, next] = path.back();
            const std::vector<GraphEdge>& edges = out_edges(*node);
            if (next == edges.size()) {
                colour[*node] = Colour::Black;
                path.pop_back();
                continue;
            }
            // `next` advances before the push below, which may reallocate `path` and leave `node`
            // and `next` dangling. `to` refers to the graph's edge storage, so its address stays
            // good.
            const AgentID& to = edges[next++].to;
            Colour& c = colour[to];
            if (c == Colour::Grey) return true;
            if (c == Colour::White) {
                c = Colour::Grey;
                path.emplace_back(&to, 0);
            }
        }
    }
    return false;
}

std::vector<AgentID> GraphEngine::topological_order() const {
    if (has_cycle()) {
        throw std::runtime_error(
            "lirn::GraphEngine: topological sort requires a DAG (cycle detected in flow graph)");
    }
    std::unordered_map<AgentID, size_t, AgentIDHash> incoming;
    // Parallel edges are counted separately here and decremented separately below, so A->B added
    // twice starts B at 2 and frees it on the second decrement.
    for (const AgentID& id : order_) incoming[id] = nodes_.at(id).in.size();

    std::deque<AgentID> ready;
    for (const AgentID& id : order_) {
        if (incoming[id] == 0) ready.push_back(id);
    }
    std::vector<AgentID> order;
    order.reserve(order_.size());
    while (!ready.empty()) {
        AgentID id = std::move(ready.front());
        ready.pop_front();
        for (const GraphEdge& e : out_edges(id)) {
            if (--incoming[e.to] == 0) ready.push_back(e.to);
        }
        order.push_back(std::move(id));
    }
    return order;
}

std::vector<AgentID> GraphEngine::bfs(const AgentID& start) const {
    std::vector<AgentID> visited;
    if (!has_node(start)) return visited;
    IdSet seen{start};
    std::deque<AgentID> queue{start};
    while (!queue.empty()) {
        AgentID id = std::move(queue.front());
        queue.pop_front();
        for (const GraphEdge& e : out_edges(id)) {
            // Marking a node when it is queued, not when it is visited, keeps one with several
            // predecessors from being queued twice.
            if (seen.insert(e.to).second) queue.push_back(e.to);
        }
        visited.push_back(std::move(id));
    }
    return visited;
}

std::vector<AgentID> GraphEngine::dfs(const AgentID& start) const {
    std::vector<AgentID> visited;
    if (!has_node(start)) return visited;
    // Pre-order, children in edge order: the order a recursive walk would give.
    IdSet seen{start};
    visited.push_back(start);
    std::vector<std::pair<AgentID, size_t>> path{{start, 0}};
    while (!path.empty()) {
        auto& [node, next] = path.back();
        const std::vector<GraphEdge>& edges = out_edges(node);
        if (next == edges.size()) {
            path.pop_back();
            continue;
        }
        const AgentID& to = edges[next++].to;
        // With A->B, A->C and B->D this visits A, B, D, C, where bfs() gives A, B, C, D.
        if (seen.insert(to).second) {
            visited.push_back(to);
            path.emplace_back(to, 0);
        }
    }
    return visited;
}

std::vector<AgentID> GraphEngine::shortest_path(const AgentID& from, const AgentID& to) const {
    if (!has_node(from) || !has_node(to)) return {};
    std::unordered_map<AgentID, AgentID, AgentIDHash> came_from;
    IdSet seen{from};
    std::deque<AgentID> queue{from};
    // When both ends are the same node the loop never runs and the path is that single node.
    while (!queue.empty() && !seen.count(to)) {
        AgentID id = std::move(queue.front());
        queue.pop_front();
        for (const GraphEdge& e : out_edges(id)) {
            if (seen.insert(e.to).second) {
                // The first discovery is kept because breadth-first order reaches a node by the
                // fewest edges. With A->B, B->C and A->C, C records A, so the path is A, C.
                came_from.emplace(e.to, id);
                queue.push_back(e.to);
            }
        }
    }
    if (!seen.count(to)) return {};
    std::vector<AgentID> path{to};
    while (!(path.back() == from)) path.push_back(came_from.at(path.back()));
    std::reverse(path.begin(), path.end());
    return path;
}

}  // namespace lirn
