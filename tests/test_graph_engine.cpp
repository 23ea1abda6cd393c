// Graph store: orders, cycles, traversals and node removal on small graphs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orchestration/graph_engine.h"

namespace lirn {
namespace {

using Edges = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

// Nodes come into being only through the edge ends, in list order, which the order tests below
// rely on. Each edge is plain: neither on_success nor on_fail, no retries and no condition.
GraphEngine build(const Edges& edges) {
    GraphEngine g;
    for (const auto& [from, to] : edges) g.add_edge(GraphEdge{from, to, false, false, 0, ""});
    return g;
}

// Keeps order and repeats, so comparing the result checks the sequence and not just the members.
Names names(const std::vector<AgentID>& ids) {
    Names out;
    for (const AgentID& id : ids) out.push_back(id.name);
    return out;
}

struct OrderCase {
    const char* label;
    Edges edges;
    Names expected;
};

TEST(GraphEngineTest, TopologicalOrderOfAcyclicGraphs) {
    // The expected lists also fix the order among nodes that are ready together. With Z->M, A->M,
    // Q->A the roots are Z and Q, taken as first mentioned; Q then frees A, and M waits for both Z
    // and A, which gives Z, Q, A, M.
    const std::vector<OrderCase> cases = {
        {"chain to a terminal", {{"First", "Second"}, {"Second", "Third"}, {"Third", "done"}},
         {"First", "Second", "Third", "done"}},
        {"diamond", {{"A", "B"}, {"A", "C"}, {"B", "D"}, {"C", "D"}}, {"A", "B", "C", "D"}},
        {"roots in declaration order", {{"Z", "M"}, {"A", "M"}, {"Q", "A"}}, {"Z", "Q", "A", "M"}},
        {"successors in edge order", {{"R", "Y"}, {"R", "X"}}, {"R", "Y", "X"}},
        {"duplicate edges", {{"A", "B"}, {"A", "B"}, {"B", "C"}}, {"A", "B", "C"}},
        {"node reached late waits for all inputs", {{"A", "C"}, {"A", "B"}, {"B", "C"}}, {"A", "B", "C"}},
        {"empty graph", {}, {}},
    };
    for (const OrderCase& c : cases) {
        GraphEngine g = build(c.edges);
        EXPECT_FALSE(g.has_cycle()) << c.label;
        EXPECT_EQ(names(g.topological_order()), c.expected) << c.label;
    }
}

TEST(GraphEngineTest, CyclesAreDetectedAndRejectTopologicalOrder) {
    const std::vector<std::pair<const char*, Edges>> cases = {
        {"two-node cycle", {{"A", "B"}, {"B", "A"}}},
        {"self loop (a retry edge)", {{"A", "A"}}},
        {"cycle behind an acyclic prefix", {{"S", "A"}, {"A", "B"}, {"B", "C"}, {"C", "A"}}},
        {"cycle in a second component", {{"X", "Y"}, {"P", "Q"}, {"Q", "P"}}},
    };
    for (const auto& [label, edges] : cases) {
        GraphEngine g = build(edges);
        EXPECT_TRUE(g.has_cycle()) << label;
        // A plain try block lets the message be compared as well. ADD_FAILURE is reached only if
        // topological_order returns.
        try {
            g.topological_order();
            ADD_FAILURE() << label << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "lirn::GraphEngine: topological sort requires a DAG (cycle detected in flow graph)")
                << label;
        }
    }
    // Two paths into one node are no cycle.
    EXPECT_FALSE(build({{"A", "B"}, {"A", "C"}, {"B", "C"}}).has_cycle());
}

TEST(GraphEngineTest, TraversalsVisitEachReachableNodeOnce) {
    //   A -> B -> D -> A (back edge), A -> C -> D, C -> E; F unreachable from A.
    GraphEngine g = build({{"A", "B"}, {"A", "C"}, {"B", "D"}, {"C", "D"}, {"C", "E"}, {"D", "A"}, {"F", "A"}});
    // Level by level: B and C, then D through B and E through C. The edge D->A leads back to a
    // visited node and adds nothing.
    EXPECT_EQ(names(g.bfs("A")), (Names{"A", "B", "C", "D", "E"}));
    // Depth first goes A, B, D, finds A already visited, backs up to C, skips D and ends with E.
    EXPECT_EQ(names(g.dfs("A")), (Names{"A", "B", "D", "C", "E"}));
    EXPECT_EQ(names(g.bfs("E")), (Names{"E"}));
    EXPECT_TRUE(g.bfs("nobody").empty());
    EXPECT_TRUE(g.dfs("nobody").empty());

    EXPECT_EQ(names(g.shortest_path("A", "E")), (Names{"A", "C", "E"}));
    EXPECT_EQ(names(g.shortest_path("D", "E")), (Names{"D", "A", "C", "E"}));
    EXPECT_EQ(names(g.shortest_path("B", "B")), (Names{"B"}));
    EXPECT_TRUE(g.shortest_path("A", "F").empty());
    EXPECT_TRUE(g.shortest_path("A", "nobody").empty());
}

TEST(GraphEngineTest, NeighboursKeepEdgeOrderAndFullRecords) {
    GraphEngine g;
    // After the two names come on_success, on_fail, max_retries and condition. This self edge
    // makes A its own successor and predecessor.
    g.add_edge(GraphEdge{"A", "A", false, true, 2, ""});
    g.add_edge(GraphEdge{"A", "B", true, false, 0, ""});
    g.add_edge(GraphEdge{"A", "done", false, false, 0, "score > 0.5"});
    g.add_edge(GraphEdge{"C", "B", true, false, 0, ""});
    g.add_node("Lonely");
    g.add_node("A");  // already present: no second entry

    EXPECT_EQ(names(g.successors("A")), (Names{"A", "B", "done"}));
    EXPECT_EQ(names(g.predecessors("B")), (Names{"A", "C"}));
    EXPECT_EQ(names(g.predecessors("A")), (Names{"A"}));
    EXPECT_TRUE(g.successors("Lonely").empty());
    EXPECT_TRUE(g.predecessors("nobody").empty());
    // Nodes stand in order of first mention: C enters with the fourth edge, after done, and Lonely
    // by add_node.
    EXPECT_EQ(names(g.nodes()), (Names{"A", "B", "done", "C", "Lonely"}));
    EXPECT_EQ(g.node_count(), 5u);
    EXPECT_EQ(g.edge_count(), 4u);

    const std::vector<GraphEdge>& out = g.out_edges("A");
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(out[0].on_fail);
    EXPECT_EQ(out[0].max_retries, 2);
    EXPECT_TRUE(out[1].on_success);
    EXPECT_EQ(out[2].condition, "score > 0.5");
    EXPECT_TRUE(g.out_edges("nobody").empty());
}

TEST(GraphEngineTest, RemoveNodeDropsEdgesInBothDirections) {
    GraphEngine g = build({{"A", "B"}, {"B", "C"}, {"C", "B"}, {"B", "B"}, {"A", "C"}});
    ASSERT_TRUE(g.has_cycle());
    // Index 1 is B because the first edge names A and then B. The argument may vanish while the
    // call runs, so a remove_node that read it after erasing the entry could look for the wrong
    // name.
    g.remove_node(g.nodes()[1]);  // "B", passed by a reference into the graph itself

    EXPECT_FALSE(g.has_node("B"));
    EXPECT_EQ(names(g.nodes()), (Names{"A", "C"}));
    EXPECT_EQ(g.node_count(), 2u);
    // Four of the five edges touch B; A->C is left.
    EXPECT_EQ(g.edge_count(), 1u);
    EXPECT_EQ(names(g.successors("A")), (Names{"C"}));
    EXPECT_EQ(names(g.predecessors("C")), (Names{"A"}));
    EXPECT_FALSE(g.has_cycle());
    EXPECT_EQ(names(g.topological_order()), (Names{"A", "C"}));

    g.remove_node("nobody");
    EXPECT_EQ(g.node_count(), 2u);

    // A removed name can come back as a fresh node.
    g.add_edge(GraphEdge{"C", "B", false, false, 0, ""});
    // An edge kept from the old B, such as B->C, would now close a cycle with C->B and make this
    // call throw.
    EXPECT_EQ(names(g.topological_order()), (Names{"A", "C", "B"}));
}

TEST(GraphEngineTest, LongChainsDoNotExhaustTheStack) {
    GraphEngine g;
    // 100000 edges join 100001 nodes in a line, so a walk that recursed once per node would nest
    // that many calls.
    const int length = 100000;
    for (int i = 0; i < length; ++i) {
        g.add_edge(GraphEdge{std::to_string(i), std::to_string(i + 1), false, false, 0, ""});
    }
    EXPECT_FALSE(g.has_cycle());
    EXPECT_EQ(g.topological_order().size(), size_t(length + 1));
    EXPECT_EQ(g.dfs("0").size(), size_t(length + 1));
    // This edge turns the whole chain into a single cycle through all its nodes.
    g.add_edge(GraphEdge{std::to_string(length), "0", false, false, 0, ""});
    EXPECT_TRUE(g.has_cycle());
}

TEST(GraphEngineTest, CopiesAreIndependent) {
    GraphEngine g = build({{"A", "B"}});
    GraphEngine copy = g;
    copy.add_edge(GraphEdge{"B", "C", false, false, 0, ""});
    EXPECT_EQ(g.node_count(), 2u);
    EXPECT_EQ(copy.node_count(), 3u);
}

}  // namespace
}  // namespace lirn
