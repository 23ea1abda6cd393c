// Self-check runner: runs the scenario catalogue in order and reports one line per scenario.
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "runner/scenarios.h"
#include "runner/script_runner.h"

namespace {

namespace scenarios = lirn::scenarios;

// One row of the catalogue. The loop in main treats a row as plain data: it prints group and name,
// then calls run, so adding a scenario to the run means adding a row and nothing else in this
// file.
struct Scenario {
    // Compared by its text, and only with the row before, so rows of one group must stand next to
    // each other. A group split in two places would have its heading printed twice.
    const char* group;
    // Printed on the [TEST] line and, when scripts are saved, used as the start of the file name.
    // It must therefore be valid as part of a file name; a slash in it would be read as a
    // directory separator.
    const char* name;
    // A plain function pointer with no arguments and no result. Returning normally means the
    // scenario passed; throwing an exception derived from std::exception means it failed, and the
    // exception's text becomes the reason shown.
    void (*run)();
};

// The catalogue, in running order; a heading is printed whenever the group changes.
const Scenario kCatalogue[] = {
    {"Arithmetic", "arithmetic_add", scenarios::arithmetic_add},
    {"Arithmetic", "arithmetic_subtract", scenarios::arithmetic_subtract},
    {"Arithmetic", "arithmetic_multiply", scenarios::arithmetic_multiply},
    {"Arithmetic", "arithmetic_divide", scenarios::arithmetic_divide},
    {"Arithmetic", "string_concat", scenarios::string_concat},
    {"Variables", "variable_assignment", scenarios::variable_assignment},
    {"Variables", "variable_reassign", scenarios::variable_reassign},
    {"If/Else", "if_true", scenarios::if_true},
    {"If/Else", "if_false", scenarios::if_false},
    {"If/Else", "nested_if", scenarios::nested_if},
    {"For Loop", "for_loop_count", scenarios::for_loop_count},
    {"For Loop", "for_loop_string", scenarios::for_loop_string},
    {"While Loop", "while_loop", scenarios::while_loop},
    {"Match", "match_string", scenarios::match_string},
    {"Match", "match_wildcard", scenarios::match_wildcard},
    {"Try/Catch", "try_catch_raise", scenarios::try_catch_raise},
    {"Try/Catch", "try_no_raise", scenarios::try_no_raise},
    {"Agent Flow", "agent_chain_input", scenarios::agent_chain_input},
    {"Agent Flow", "flow_input", scenarios::flow_input},
    {"Data Types", "bool_true", scenarios::bool_true},
    {"Data Types", "bool_false", scenarios::bool_false},
    {"Data Types", "null_value", scenarios::null_value},
    {"Data Types", "list_literal", scenarios::list_literal},
    {"Data Types", "list_index", scenarios::list_index},
    {"Method Calls", "isempty_true", scenarios::isempty_true},
    {"Method Calls", "isempty_false", scenarios::isempty_false},
    {"Method Calls", "string_length", scenarios::string_length},
    {"Logic Operators", "logic_and", scenarios::logic_and},
    {"Logic Operators", "logic_or", scenarios::logic_or},
    {"Logic Operators", "logic_not", scenarios::logic_not},
    {"Task Graph", "run_task_graph", scenarios::run_task_graph},
    {"Graph Execution", "graph_execution_order", scenarios::graph_execution_order},
    {"Functions and native module regressions", "function_basic", scenarios::function_basic},
    {"Functions and native module regressions", "function_recursion", scenarios::function_recursion},
    {"Functions and native module regressions", "function_anonymous", scenarios::function_anonymous},
    {"Functions and native module regressions", "function_arrow", scenarios::function_arrow},
    {"Functions and native module regressions", "function_closure", scenarios::function_closure},
    {"Functions and native module regressions", "function_independent_closures", scenarios::function_independent_closures},
    {"Functions and native module regressions", "function_chained_call", scenarios::function_chained_call},
    {"Functions and native module regressions", "function_higher_order", scenarios::function_higher_order},
    {"Functions and native module regressions", "function_nested_scope", scenarios::function_nested_scope},
    {"Functions and native module regressions", "function_parameter_shadowing", scenarios::function_parameter_shadowing},
    {"Functions and native module regressions", "function_early_return", scenarios::function_early_return},
    {"Functions and native module regressions", "function_arity_missing", scenarios::function_arity_missing},
    {"Functions and native module regressions", "function_arity_extra", scenarios::function_arity_extra},
    {"Functions and native module regressions", "function_arity_anonymous_and_arrow", scenarios::function_arity_anonymous_and_arrow},
    {"Functions and native module regressions", "function_arity_closure_and_chained", scenarios::function_arity_closure_and_chained},
    {"Functions and native module regressions", "function_arity_higher_order", scenarios::function_arity_higher_order},
    {"Functions and native module regressions", "function_arity_null_and_zero", scenarios::function_arity_null_and_zero},
    {"Functions and native module regressions", "function_arity_catch_and_recovery", scenarios::function_arity_catch_and_recovery},
    {"Functions and native module regressions", "function_arity_rejects_before_side_effects", scenarios::function_arity_rejects_before_side_effects},
    {"Functions and native module regressions", "hash_sha256_vector", scenarios::hash_sha256_vector},
    {"Functions and native module regressions", "hash_md5_vector", scenarios::hash_md5_vector},
    {"Functions and native module regressions", "hash_unsupported_rejected", scenarios::hash_unsupported_rejected},
    {"Functions and native module regressions", "codec_roundtrip", scenarios::codec_roundtrip},
    {"Functions and native module regressions", "string_find_literal_contract", scenarios::string_find_literal_contract},
    {"Functions and native module regressions", "uncaught_raise_is_host_error", scenarios::uncaught_raise_is_host_error},
    {"Functions and native module regressions", "uncaught_function_raise_is_host_error", scenarios::uncaught_function_raise_is_host_error},
    {"Functions and native module regressions", "caught_raise_remains_language_signal", scenarios::caught_raise_remains_language_signal},
    {"Functions and native module regressions", "multiple_flow_inputs", scenarios::multiple_flow_inputs},
    {"Functions and native module regressions", "direct_agent_uppercase", scenarios::direct_agent_uppercase},
    {"Functions and native module regressions", "multiple_flow_agent_pipeline", scenarios::multiple_flow_agent_pipeline},
    {"Functions and native module regressions", "task_agent_argument", scenarios::task_agent_argument},
    {"Functions and native module regressions", "task_specific_argument", scenarios::task_specific_argument},
    {"Functions and native module regressions", "task_pipeline_argument", scenarios::task_pipeline_argument},
    {"Functions and native module regressions", "task_output_reference", scenarios::task_output_reference},
    {"Functions and native module regressions", "task_nonadjacent_reference", scenarios::task_nonadjacent_reference},
    {"Functions and native module regressions", "task_qualified_reference", scenarios::task_qualified_reference},
    {"Functions and native module regressions", "task_cached_arrow_reference", scenarios::task_cached_arrow_reference},
    {"Functions and native module regressions", "task_arrow_explicit_rerun", scenarios::task_arrow_explicit_rerun},
    {"Functions and native module regressions", "task_repeated_agent_inputs", scenarios::task_repeated_agent_inputs},
    {"Functions and native module regressions", "task_forward_reference_rejected", scenarios::task_forward_reference_rejected},
    {"Functions and native module regressions", "task_stale_reference_rejected", scenarios::task_stale_reference_rejected},
    {"Functions and native module regressions", "task_null_output_is_valid", scenarios::task_null_output_is_valid},
    {"Functions and native module regressions", "task_dict_output_not_intercepted", scenarios::task_dict_output_not_intercepted},
    {"Functions and native module regressions", "task_external_output_reads", scenarios::task_external_output_reads},
    {"Functions and native module regressions", "task_graph_input_contract", scenarios::task_graph_input_contract},
    {"Functions and native module regressions", "task_pipeline_two_agents", scenarios::task_pipeline_two_agents},
    {"Functions and native module regressions", "task_explicit_flow_input", scenarios::task_explicit_flow_input},
    {"Functions and native module regressions", "task_post_delay", scenarios::task_post_delay},
    {"Functions and native module regressions", "agent_post_delay", scenarios::agent_post_delay},
    {"Functions and native module regressions", "flow_post_delay", scenarios::flow_post_delay},
    {"Functions and native module regressions", "negative_delay_rejected", scenarios::negative_delay_rejected},
    {"Functions and native module regressions", "http_contract_invalid_input", scenarios::http_contract_invalid_input},
    {"Functions and native module regressions", "http_strict_json_response", scenarios::http_strict_json_response},
    {"Functions and native module regressions", "http_errors_are_catchable", scenarios::http_errors_are_catchable},
    {"Functions and native module regressions", "http_bad_options_rejected", scenarios::http_bad_options_rejected},
    {"Functions and native module regressions", "http_parallel_requests_overlap", scenarios::http_parallel_requests_overlap},
    {"Functions and native module regressions", "http_local_timeout_is_catchable", scenarios::http_local_timeout_is_catchable},
    {"Functions and native module regressions", "task_legacy_output_metadata_preserved", scenarios::task_legacy_output_metadata_preserved},
    {"Functions and native module regressions", "direct_task_output_format_identifier", scenarios::direct_task_output_format_identifier},
    {"Functions and native module regressions", "timeout_flow_loop", scenarios::timeout_flow_loop},
    {"Functions and native module regressions", "timeout_flow_sleep", scenarios::timeout_flow_sleep},
    {"Functions and native module regressions", "timeout_flow_post_delay", scenarios::timeout_flow_post_delay},
    {"Functions and native module regressions", "timeout_agent_recovery", scenarios::timeout_agent_recovery},
    {"Functions and native module regressions", "timeout_agent_post_delay", scenarios::timeout_agent_post_delay},
    {"Functions and native module regressions", "timeout_direct_task_agent_budget", scenarios::timeout_direct_task_agent_budget},
    {"Functions and native module regressions", "timeout_task_recovery", scenarios::timeout_task_recovery},
    {"Functions and native module regressions", "timeout_parent_cannot_be_extended", scenarios::timeout_parent_cannot_be_extended},
    {"Functions and native module regressions", "timeout_invalid_values", scenarios::timeout_invalid_values},
    {"Functions and native module regressions", "timeout_zero_inherits", scenarios::timeout_zero_inherits},
    {"Functions and native module regressions", "cancel_before_run_and_reset", scenarios::cancel_before_run_and_reset},
    {"Functions and native module regressions", "cancel_sleep_and_reset", scenarios::cancel_sleep_and_reset},
    {"Functions and native module regressions", "provider_error_recovery", scenarios::provider_error_recovery},
    {"Functions and native module regressions", "provider_error_stops_tasks", scenarios::provider_error_stops_tasks},
    {"Functions and native module regressions", "provider_missing_is_error", scenarios::provider_missing_is_error},
    {"Functions and native module regressions", "provider_budget_reaches_adapter", scenarios::provider_budget_reaches_adapter},
    {"Functions and native module regressions", "graph_unhandled_provider_error", scenarios::graph_unhandled_provider_error},
    {"Functions and native module regressions", "parallel_real_overlap_and_same_agent_outputs", scenarios::parallel_real_overlap_and_same_agent_outputs},
    {"Functions and native module regressions", "parallel_pipeline_last_declared_result", scenarios::parallel_pipeline_last_declared_result},
    {"Functions and native module regressions", "parallel_variables_are_snapshots", scenarios::parallel_variables_are_snapshots},
    {"Functions and native module regressions", "parallel_container_isolation", scenarios::parallel_container_isolation},
    {"Functions and native module regressions", "parallel_returned_closures", scenarios::parallel_returned_closures},
    {"Functions and native module regressions", "parallel_exported_existing_closure_state", scenarios::parallel_exported_existing_closure_state},
    {"Functions and native module regressions", "parallel_nested_blocks", scenarios::parallel_nested_blocks},
    {"Functions and native module regressions", "parallel_duplicate_targets_source_order", scenarios::parallel_duplicate_targets_source_order},
    {"Functions and native module regressions", "parallel_empty_and_single", scenarios::parallel_empty_and_single},
    {"Functions and native module regressions", "parallel_only_top_level_results_are_published", scenarios::parallel_only_top_level_results_are_published},
    {"Functions and native module regressions", "parallel_shared_memory", scenarios::parallel_shared_memory},
    {"Functions and native module regressions", "parallel_error_cancels_sibling_and_preserves_bindings", scenarios::parallel_error_cancels_sibling_and_preserves_bindings},
    {"Functions and native module regressions", "parallel_timeout_cancels_siblings", scenarios::parallel_timeout_cancels_siblings},
    {"Functions and native module regressions", "parallel_provider_failure_is_not_hidden", scenarios::parallel_provider_failure_is_not_hidden},
    {"Functions and native module regressions", "parallel_legacy_provider_serialized", scenarios::parallel_legacy_provider_serialized},
    {"Functions and native module regressions", "parallel_bounded_queue", scenarios::parallel_bounded_queue},
    {"Functions and native module regressions", "parallel_active_agent_frame", scenarios::parallel_active_agent_frame},
    {"Functions and native module regressions", "parallel_rejects_control_statements_before_start", scenarios::parallel_rejects_control_statements_before_start},
    {"Functions and native module regressions", "parallel_print_source_order", scenarios::parallel_print_source_order},
    {"Functions and native module regressions", "parallel_host_cancellation", scenarios::parallel_host_cancellation},
    {"Functions and native module regressions", "parallel_nested_failure", scenarios::parallel_nested_failure},
    {"Functions and native module regressions", "sql_flow_configuration_and_function_handle", scenarios::sql_flow_configuration_and_function_handle},
    {"Functions and native module regressions", "sql_agent_lookup_and_parallel_reads", scenarios::sql_agent_lookup_and_parallel_reads},
    {"Functions and native module regressions", "sql_raw_literals_comments_and_quoted_identifiers", scenarios::sql_raw_literals_comments_and_quoted_identifiers},
    {"Functions and native module regressions", "sql_explicit_connection_and_catchable_errors", scenarios::sql_explicit_connection_and_catchable_errors},
    {"Functions and native module regressions", "sql_parent_transaction_cannot_be_interleaved", scenarios::sql_parent_transaction_cannot_be_interleaved},
    {"Functions and native module regressions", "sql_local_timeout_can_be_caught_and_recovered", scenarios::sql_local_timeout_can_be_caught_and_recovered},
    {"Functions and native module regressions", "sql_branch_transaction_is_rolled_back_on_exit", scenarios::sql_branch_transaction_is_rolled_back_on_exit},
    {"Functions and native module regressions", "sql_storage_query_alias_and_statement_diagnostics", scenarios::sql_storage_query_alias_and_statement_diagnostics},
    {"Functions and native module regressions", "flow_database_registry_and_ordinary_variables", scenarios::flow_database_registry_and_ordinary_variables},
    {"Functions and native module regressions", "flow_database_is_declarative_and_validation_is_pure", scenarios::flow_database_is_declarative_and_validation_is_pure},
    {"Functions and native module regressions", "flow_database_registries_do_not_leak_between_flows", scenarios::flow_database_registries_do_not_leak_between_flows},
    {"Functions and native module regressions", "flow_database_error_identifies_flow_alias_and_option", scenarios::flow_database_error_identifies_flow_alias_and_option},
};

// The last group is headed by a plain ASCII line; the others by box-drawing rules.
const char* const kRegressionGroup = "Functions and native module regressions";
// Counted in characters, not bytes. The title and the results block both use this width through
// double_rule, so their rules stay equally long.
constexpr int kRuleWidth = 43;
// The total length of a boxed heading in characters, including the two leading rule characters and
// the blanks around the name. It is one more than kRuleWidth, so headings reach one column past
// the double rules.
constexpr int kHeadingWidth = 44;

// Joins count copies of piece. A string is taken rather than a char because a box-drawing
// character needs several bytes in UTF-8, for example three for each one used here, and does not
// fit in one char.
std::string repeat(const char* piece, int count) {
    std::string text;
    // With a count of zero or below the body is not entered and the result is empty. heading
    // relies on this when a long group name leaves no room for the closing rule.
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// Forty-three characters on screen, which is 129 bytes in UTF-8, so the size of the returned
// string says nothing about its width.
std::string double_rule() { return repeat("\u2550", kRuleWidth); }

// Builds the line for a group without a newline; main adds that. The boxed form assumes an ASCII
// name, because the width is worked out from group.size(), which counts bytes: a name with
// multi-byte characters would give a line that is too short.
std::string heading(const std::string& group) {
    // This compares text, while the catalogue rows spell the group name out again instead of using
    // the constant. If one spelling changes without the other, the group silently gets the boxed
    // form.
    if (group == kRegressionGroup) return "-- " + group + " --";
    // Two rule characters, a blank, the name, a blank, then rule up to the full width (in characters).
    int fill = kHeadingWidth - 4 - static_cast<int>(group.size());
    // For "Arithmetic", which has 10 characters, fill is 44 - 4 - 10 = 30, and the line is 2 + 1 +
    // 10 + 1 + 30 = 44 characters. A name of 40 characters or more makes fill zero or negative,
    // and the heading then ends with the blank after the name.
    return repeat("\u2500", 2) + " " + group + " " + repeat("\u2500", fill);
}

// With LIRN_SELFCHECK_SCRIPTS=DIR every script a scenario runs is also written to
// DIR/<scenario>-<n>.lirn, for the linter's test to read.
void save_scripts(const char* const& scenario_name) {
    // The lambda below keeps this pointer, not a copy of the text. The environment variable must
    // therefore stay unchanged for as long as scripts are being observed.
    const char* dir = std::getenv("LIRN_SELFCHECK_SCRIPTS");
    // An unset variable and one set to an empty string both switch saving off. No observer is
    // installed then, and the scenarios run without writing files. The null test has to come
    // first, as the second test reads through the pointer.
    if (!dir || !*dir) return;
    // The name is captured by reference to the caller's pointer, so each call sees whichever
    // scenario main has selected by then. A copy would freeze the empty name that main passes in.
    // The caller's variable must outlive every call of the observer. The lambda is mutable because
    // it changes its own count.
    lirn::set_script_observer([dir, &scenario_name, count = 0](const std::string& source) mutable {
        // The count is not reset when the scenario changes, so numbers run on through the whole
        // run: if arithmetic_add writes arithmetic_add-1.lirn, the next script may become
        // arithmetic_subtract-2.lirn. The stream is a temporary, so the file is flushed and closed
        // at the end of this statement. The directory is not created here, and a file that cannot
        // be opened raises no exception: the script is just not saved and the scenario goes on.
        std::ofstream(std::string(dir) + "/" + scenario_name + "-" + std::to_string(++count) + ".lirn") << source;
    });
}

}  // namespace

// Runs the rows one after another on this thread and goes on after a failure, so one run reports
// all failing scenarios. The exit status tells a build or test script whether there were any.
int main() {
    // Shared with the script observer, which reads it through a reference. It starts as an empty
    // string rather than null because the observer would append it to a file name.
    const char* scenario_name = "";
    // Has to come before the loop, or scripts of the first scenarios would run unobserved. It
    // takes the variable itself, so the assignments made later in the loop reach the observer.
    save_scripts(scenario_name);
    std::ostream& out = std::cout;
    out << double_rule() << "\n  Lirn Interpreter Tests\n" << double_rule() << "\n\n";

    int passed = 0;
    int failed = 0;
    // Null means that no heading has been printed yet. It then points at the group literal of the
    // latest row; literals live for the whole program, so keeping the bare pointer is enough.
    const char* current_group = nullptr;
    for (const Scenario& scenario : kCatalogue) {
        // The null test must stay first, since building a std::string from a null pointer is
        // undefined. Wrapping the pointer in a string makes the comparison go by text: equal
        // literals in different rows need not share an address.
        if (!current_group || std::string(current_group) != scenario.group) {
            // Separates groups by a blank line. The first group needs none, because the title
            // block already ends with one.
            if (current_group) out << "\n";
            out << heading(scenario.group) << "\n";
            current_group = scenario.group;
        }
        // Must be set before the scenario runs, or its scripts would be saved under the name of
        // the previous row.
        scenario_name = scenario.name;
        // There is no newline yet, as the verdict completes the line. The flush puts the name on
        // the screen before the scenario starts, so if one hangs or crashes the process, the last
        // name shown is the culprit.
        out << "[TEST] " << scenario.name << " ... " << std::flush;
        try {
            // A throw here skips both the PASS output and the increment, so each finished row adds
            // to exactly one of the two counters. Only exceptions derived from std::exception are
            // handled; another type would leave main and end the run before the summary.
            scenario.run();
            out << "\033[32mPASS\033[0m" << std::endl;
            ++passed;
        } catch (const std::exception& error) {
            // The escape sequences switch the terminal to red and back, so only the word FAIL is
            // coloured. They are written unconditionally, which means they also appear when the
            // output goes to a file or a pipe.
            out << "\033[31mFAIL\033[0m \u2014 " << error.what() << std::endl;
            ++failed;
        }
    }

    out << "\n" << double_rule() << "\n";
    out << "  Results: \033[32m" << passed << " passed\033[0m, ";
    // The failure count is red only when there is something to see: a clean run prints "0 failed"
    // in the normal colour.
    if (failed == 0) {
        out << failed << " failed";
    } else {
        out << "\033[31m" << failed << " failed\033[0m";
    }
    out << "\n" << double_rule() << std::endl;
    // A fixed 1 is returned rather than the number of failures. POSIX systems keep only the low
    // eight bits of an exit status, so a count of 256 would look like success.
    return failed > 0 ? 1 : 0;
}
