// The self-check scenarios: one function per scenario, each throwing std::runtime_error on a failed check.
#pragma once

namespace lirn::scenarios {

// Core language (scenarios_core.cpp)
void arithmetic_add();
// A new scenario needs this declaration, a definition in the same namespace and a row in the
// runner's catalogue. The row is what makes it run: without one, the scenario compiles but is not
// called. The signature must stay void with no parameters to fit the catalogue's function pointer.
void arithmetic_subtract();
void arithmetic_multiply();
void arithmetic_divide();
void string_concat();
void variable_assignment();
void variable_reassign();
void if_true();
void if_false();
void nested_if();
void for_loop_count();
void for_loop_string();
void while_loop();
void match_string();
void match_wildcard();
void try_catch_raise();
void try_no_raise();
void agent_chain_input();
void flow_input();
void bool_true();
void bool_false();
void null_value();
void list_literal();
void list_index();
void isempty_true();
void isempty_false();
void string_length();
void logic_and();
void logic_or();
void logic_not();
void run_task_graph();
void graph_execution_order();

// Functions, arity, hashing and host errors (scenarios_functions.cpp)
void function_basic();
// The runner lists everything from function_basic onwards under a single group, so the sections
// used here for functions, tasks, HTTP and so on do not show up as headings in its output.
void function_recursion();
void function_anonymous();
void function_arrow();
void function_closure();
void function_independent_closures();
void function_chained_call();
void function_higher_order();
void function_nested_scope();
void function_parameter_shadowing();
void function_early_return();
// A scenario that expects a script to be rejected must deal with that error itself and return
// normally. An exception that leaves the function counts as a failure, even if it is the very one
// expected.
void function_arity_missing();
void function_arity_extra();
void function_arity_anonymous_and_arrow();
void function_arity_closure_and_chained();
void function_arity_higher_order();
void function_arity_null_and_zero();
void function_arity_catch_and_recovery();
void function_arity_rejects_before_side_effects();
void hash_sha256_vector();
void hash_md5_vector();
void hash_unsupported_rejected();
void codec_roundtrip();
void string_find_literal_contract();
void uncaught_raise_is_host_error();
void uncaught_function_raise_is_host_error();
void caught_raise_remains_language_signal();
void multiple_flow_inputs();
void direct_agent_uppercase();
void multiple_flow_agent_pipeline();

// Agents, tasks and delays (scenarios_tasks.cpp)
void task_agent_argument();
void task_specific_argument();
void task_pipeline_argument();
void task_output_reference();
void task_nonadjacent_reference();
void task_qualified_reference();
void task_cached_arrow_reference();
void task_arrow_explicit_rerun();
void task_repeated_agent_inputs();
void task_forward_reference_rejected();
void task_stale_reference_rejected();
void task_null_output_is_valid();
void task_dict_output_not_intercepted();
void task_external_output_reads();
void task_graph_input_contract();
void task_pipeline_two_agents();
void task_explicit_flow_input();
void task_post_delay();
void agent_post_delay();
void flow_post_delay();
void negative_delay_rejected();
// Declaration order has no effect on running order. In the catalogue this scenario and the next
// one come after the HTTP scenarios, although they are declared before them.
void task_legacy_output_metadata_preserved();
void direct_task_output_format_identifier();

// HTTP module (scenarios_http.cpp)
void http_contract_invalid_input();
void http_strict_json_response();
void http_errors_are_catchable();
void http_bad_options_rejected();
void http_parallel_requests_overlap();
void http_local_timeout_is_catchable();

// Budgets, cancellation and providers (scenarios_timeouts.cpp)
void timeout_flow_loop();
// The runner sets no time limit of its own. If the budget under test did not end the script, the
// whole run would wait here and later scenarios would not start.
void timeout_flow_sleep();
void timeout_flow_post_delay();
void timeout_agent_recovery();
void timeout_agent_post_delay();
void timeout_direct_task_agent_budget();
void timeout_task_recovery();
void timeout_parent_cannot_be_extended();
void timeout_invalid_values();
void timeout_zero_inherits();
// All scenarios share one process and run in turn, so process-wide state left changed by one is
// seen by those after it. Whatever a scenario alters at that level has to be restored before it
// ends, also when a check throws.
void cancel_before_run_and_reset();
void cancel_sleep_and_reset();
void provider_error_recovery();
void provider_error_stops_tasks();
void provider_missing_is_error();
void provider_budget_reaches_adapter();
void graph_unhandled_provider_error();

// Parallel blocks (scenarios_parallel.cpp)
void parallel_real_overlap_and_same_agent_outputs();
void parallel_pipeline_last_declared_result();
void parallel_variables_are_snapshots();
void parallel_container_isolation();
void parallel_returned_closures();
void parallel_exported_existing_closure_state();
void parallel_nested_blocks();
void parallel_duplicate_targets_source_order();
void parallel_empty_and_single();
void parallel_only_top_level_results_are_published();
void parallel_shared_memory();
void parallel_error_cancels_sibling_and_preserves_bindings();
void parallel_timeout_cancels_siblings();
void parallel_provider_failure_is_not_hidden();
void parallel_legacy_provider_serialized();
void parallel_bounded_queue();
void parallel_active_agent_frame();
void parallel_rejects_control_statements_before_start();
// When a scenario starts, its name has been printed without a newline. Text that it lets through
// to standard output would land between the name and the verdict.
void parallel_print_source_order();
void parallel_host_cancellation();
void parallel_nested_failure();

// SQL and flow databases (scenarios_sql.cpp)
void sql_flow_configuration_and_function_handle();
void sql_agent_lookup_and_parallel_reads();
void sql_raw_literals_comments_and_quoted_identifiers();
void sql_explicit_connection_and_catchable_errors();
void sql_parent_transaction_cannot_be_interleaved();
void sql_local_timeout_can_be_caught_and_recovered();
void sql_branch_transaction_is_rolled_back_on_exit();
void sql_storage_query_alias_and_statement_diagnostics();
void flow_database_registry_and_ordinary_variables();
void flow_database_is_declarative_and_validation_is_pure();
void flow_database_registries_do_not_leak_between_flows();
// This is the last row of the catalogue, so the results block follows directly after it.
void flow_database_error_identifies_flow_alias_and_option();

}  // namespace lirn::scenarios
